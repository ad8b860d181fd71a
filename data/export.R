# Writes the data sets of data/ from R's packages (r-base-core, r-cran-fgarch):
#   Rscript data/export.R data
# dem2gbp.csv: the DEM/GBP daily log returns in percent, 1,974 days, of
#   r-cran-fgarch's data set dem2gbp, one a row in their order.
# eustockmarkets.csv: the daily closes of the DAX, SMI, CAC and FTSE, 1,860
#   days, of R's data set EuStockMarkets. R keeps them as a series of 260
#   business days a year without dates; the dates here are our own: Monday to
#   Friday without holidays, from Monday 1991-07-01 on.
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args) > 0) args[1] else "."
suppressMessages(library(fGarch))
data(dem2gbp)
x <- dem2gbp[, 1]
writeLines(c("day,dem2gbp_percent", sprintf("%d,%.15g", seq_along(x), x)),
           file.path(out, "dem2gbp.csv"))
prices <- EuStockMarkets
days <- seq(as.Date("1991-07-01"), by = "day", length.out = 3 * nrow(prices))
days <- days[!(format(days, "%u") %in% c("6", "7"))][seq_len(nrow(prices))]
rows <- vapply(seq_len(nrow(prices)), function(i)
  paste(c(format(days[i], "%Y-%m-%d"), sprintf("%.15g", prices[i, ])), collapse = ","), "")
writeLines(c(paste(c("date", colnames(prices)), collapse = ","), rows),
           file.path(out, "eustockmarkets.csv"))
