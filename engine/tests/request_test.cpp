// The request's vocabulary: the checks every front end calls
// (request_check.hpp), the typed scan target, and the breakdown of a book's
// TCE by leg and by group (book_breakdown.hpp).
#include "book_breakdown.hpp"
#include "evaluate.hpp"
#include "input_error.hpp"
#include "request_check.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace risk;

namespace {

// One underlying named S with two legs in different groups, where the put has an id and the stock
// has none. The tests use it where a book must have more than one leg, and where a leg's own id
// must turn up in a message.
Book two_leg_book()
{
    Book book;
    book.market = {"S", 100, 0.07, 0.25, 0, 0.05, 0.25};
    Leg put(LegType::put, 100, 1, -1);
    put.id = "p";
    put.group = "options";
    Leg stock(LegType::stock, 0, 0, 0.5);
    stock.group = "hedge";
    book.legs = {put, stock};
    return book;
}

// Two underlyings, A and B; the legs written B, A, B, A (as a file may list
// them), each with an id.
Request two_underlyings(const std::vector<std::size_t> &order = {0, 1, 2, 3})
{
    // Ties each leg to the index of its underlying in MultiBook::books, because the written order
    // mixes the underlyings while the books keep their legs apart.
    struct Written {
        std::size_t underlying;
        Leg leg;
    };
    std::vector<Written> legs{{1, Leg(LegType::call, 50, 1, -1)},
                              {0, Leg(LegType::put, 100, 1, -1)},
                              {1, Leg(LegType::stock, 0, 0, 0.5)},
                              {0, Leg(LegType::stock, 0, 0, 0.2)}};
    const char *const ids[] = {"b-call", "a-put", "b-stock", "a-stock"};
    // Both legs on B share x, and the two legs on A have a group each. Every group thus lies on a
    // single underlying, which the scan test of the groups asserts before it takes the one book
    // held.
    const char *const groups[] = {"x", "y", "x", ""};
    for (std::size_t i = 0; i < legs.size(); ++i) {
        legs[i].leg.id = ids[i];
        legs[i].leg.group = groups[i];
    }
    Request request;
    MultiBook book;
    // The books start without legs; the loop below fills them in the order asked for.
    book.books = {{{"A", 100, 0.07, 0.25, 0, 0.05, 0.25}, {}, "", ""},
                  {{"B", 50, 0.04, 0.4, 0, 0.05, 0.25}, {}, "", ""}};
    book.correlation = {{1, 0.3}, {0.3, 1}};
    // k is the leg's place as written, and order[k] says which leg stands there. With {3, 2, 1, 0}
    // the written list is a-stock, b-stock, a-put, b-call: A's book gets a-stock then a-put, B's
    // gets b-stock then b-call, and request.legs reads {0, 0}, {1, 1}, {2, 0}, {3, 1}.
    for (std::size_t k = 0; k < order.size(); ++k) {
        const Written &written = legs[order[k]];
        book.books[written.underlying].legs.push_back(written.leg);
        request.legs.push_back({k, written.underlying});
    }
    // The factor belongs to this correlation. A test that replaces the matrix clears the factor
    // too, so that the two never disagree.
    book.factor = correlation_cholesky(book.correlation, 2);
    // Taken after the loop, so that both the first book and the whole hold their legs.
    request.book = book.books.front();
    request.several = book;
    request.methods = {Method::monte_carlo, Method::delta_normal};
    request.paths = 20000;
    request.simulated_shares = true;
    return request;
}

// The values are made last, from the range and the count just set, and include both ends: the
// faults expected below are named at vol = -0.1 and at horizon = 3, the first and the last point
// of their scans. A test that wants points and values to disagree changes one of them afterwards.
Scan scan_of(const std::string &name, double from, double to, std::int64_t points)
{
    Scan scan;
    scan.name = name;
    scan.from = from;
    scan.to = to;
    scan.points = points;
    scan.values = scan_points(scan);
    return scan;
}

// A history of `days` daily closes of the book's one underlying, the
// historical method asked of it, at a horizon of one day.
void with_history(Request &request, std::size_t days)
{
    // Call this before a case's own change, since it overwrites the methods and the horizon. n
    // closes make n - 1 one-day returns, so 5 days give 4 scenarios.
    HistoryInput history;
    for (std::size_t t = 0; t < days; ++t) {
        // The days run on from the 10th of January, so the dates stay real ones for up to 22
        // closes (10 + 21 = 31); the tests ask for 5 and 20.
        history.dates.push_back("2020-01-" + std::to_string(10 + t));
    }
    // One row of closes for the one underlying. The prices are constant, as the tests look at
    // counts and settings and not at returns.
    history.prices = {std::vector<double>(days, 100.0)};
    request.history = history;
    request.methods = {Method::historical};
    // One trading day, counted at 252 to the year.
    request.book.market.T = 1.0 / 252;
}

} // namespace

// Each case spoils one thing in a default request and expects check_request to throw an
// InputError. The field and the value must match whole; the allowed text need only contain the
// part given, so its wording may grow around that part.
TEST(RequestCheck, EachFaultIsNamedByItsFieldWithItsValueAndWhatIsAllowed)
{
    // what the fault is | the request's change | field | value | allowed (a part of it)
    // The values are those the check quotes: the shortest decimal of each.
    struct Case {
        const char *fault;
        std::function<void(Request &)> change;
        const char *field;
        const char *value;
        const char *allowed;
    };
    // The cases lean on the default request: a horizon of 1.5, a first leg expiring at 2 and a
    // level of 0.99. Change those defaults and the numbers quoted here change too. The bound
    // 2.32635 for far is the standard normal quantile at 0.99. The level 1e-17 is above 0 yet
    // refused, because in double 1 - 1e-17 rounds to 1.
    const Case cases[] = {
        {"spot below 0", [](Request &r) { r.book.market.S_0 = -1; }, "underlyings[0].spot", "-1",
         "greater than 0"},
        {"vol NaN", [](Request &r) { r.book.market.sigma = std::nan(""); }, "underlyings[0].vol",
         "nan", "greater than 0"},
        {"drift infinite", [](Request &r) { r.book.market.mu = INFINITY; }, "underlyings[0].drift",
         "inf", "finite number"},
        {"horizon 0", [](Request &r) { r.book.market.T = 0; }, "horizon", "0", "greater than 0"},
        {"expiry before the horizon", [](Request &r) { r.book.legs[0].U = 1; }, "legs[0].expiry",
         "1", "at or after the horizon (1.5)"},
        {"strike 0", [](Request &r) { r.book.legs[0].K = 0; }, "legs[0].strike", "0",
         "greater than 0"},
        {"quantity 0", [](Request &r) { r.book.legs[0].quantity = 0; }, "legs[0].quantity", "0",
         "other than 0"},
        {"no level", [](Request &r) { r.levels.clear(); }, "level", "", "names no level"},
        {"level 1", [](Request &r) { r.levels = {1}; }, "level", "1", "less than 1"},
        {"level 0",
         [](Request &r) {
             // A good level comes first, so the check has to go past it to find the fault.
             r.levels = {0.99, 0};
         },
         "level", "0", "greater than 0"},
        {"level with 1 - level = 1", [](Request &r) { r.levels = {1e-17}; }, "level", "1e-17",
         "at least 6e-17"},
        {"level twice",
         [](Request &r) {
             // The two equal levels are not neighbours, so comparing each level with the one
             // before it would miss them.
             r.levels = {0.99, 0.95, 0.99};
         },
         "level", "0.99", "twice"},
        {"no method", [](Request &r) { r.methods.clear(); }, "method", "", "names no method"},
        {"method twice",
         [](Request &r) {
             r.methods = {Method::exact, Method::report, Method::exact};
         },
         "method", "exact", "twice"},
        {"panels 0", [](Request &r) { r.panels = 0; }, "panels", "0", "from 1 to 2147483647"},
        {"paths 1", [](Request &r) { r.paths = 1; }, "paths", "1", "from 2 to 268435456"},
        {"paths beyond memory", [](Request &r) { r.paths = max_paths + 1; }, "paths", "268435457",
         "from 2 to 268435456"},
        {"threads 1025", [](Request &r) { r.threads = 1025; }, "threads", "1025",
         "from 0 (all the machine's) to 1024"},
        {"part past the parts",
         [](Request &r) {
             // Parts count from 0: of 2 parts the last is 1, and 2 is the first number out of
             // range.
             r.part = 2;
             r.parts = 2;
         },
         "part", "2", "from 0 to parts - 1 (1)"},
        {"an unknown scanned input", [](Request &r) { r.scan = scan_of("colour", 1, 2, 2); },
         "scan", "colour", "must name one of spot, strike, expiry"},
        {"a scan of no points",
         [](Request &r) {
             // Built with 2 points and then set to 0, so that the fault reaches check_request and
             // scan_points is not asked for an empty scan.
             r.scan = scan_of("vol", 0.1, 0.2, 2);
             r.scan->points = 0;
         },
         "scan", "vol", "from 1 to 10000000 points"},
        {"a scan whose values are not its points",
         [](Request &r) {
             // Three values less one leaves 2 against a count still at 3.
             r.scan = scan_of("vol", 0.1, 0.2, 3);
             r.scan->values.pop_back();
         },
         "scan", "vol", "holds 2 values for 3 points"},
        {"a scan point of vol below 0", [](Request &r) { r.scan = scan_of("vol", -0.1, 0.2, 3); },
         "scan", "vol", "at vol = -0.1, underlyings[0].vol -0.1: must be"},
        {"a scan point of the horizon past the expiry",
         [](Request &r) { r.scan = scan_of("horizon", 1, 3, 3); }, "scan", "horizon",
         "at horizon = 3, legs[0].expiry 2: must be a finite time at or after the horizon (3)"},
        {"a scanned level of 1", [](Request &r) { r.scan = scan_of("level", 0.9, 1, 2); }, "scan",
         "level' at level '1", "less than 1"},
        {"far short of the tail point", [](Request &r) { r.far = 2; }, "far", "2",
         "more than 2.32635 at level 0.99"},
        {"historical without a history", [](Request &r) { r.methods = {Method::historical}; },
         "method", "historical", "need the market's history"},
        {"a horizon of 0.3 years on a history",
         [](Request &r) {
             // The helper sets a one-day horizon, so the horizon under test goes in after it: 0.3
             // * 252 = 75.6, not a whole number of days.
             with_history(r, 5);
             r.book.market.T = 0.3;
         },
         "horizon", "0.3", "is 75.6 trading days"},
        {"a horizon of half a day",
         [](Request &r) {
             with_history(r, 5);
             r.book.market.T = 0.5 / 252;
         },
         "horizon", "0.001984126984126984", "is 0.5 trading days"},
        {"a window past the scenarios",
         [](Request &r) {
             // Five closes make four one-day scenarios, so a window of 5 is one too long.
             with_history(r, 5);
             r.history->window = 5;
         },
         "window", "5", "from 1 to 4, the history's scenarios of 1 days"},
        {"EWMA's lambda 1",
         [](Request &r) {
             // The upper end itself is out. The method asked is historical alone, so lambda is
             // checked even when filtered_historical is not asked for.
             with_history(r, 5);
             r.history->filter.lambda = 1;
         },
         "lambda", "1", "between 0 and 1"},
        {"a backtest of exact",
         [](Request &r) {
             // Replaces the method that the helper asked for, leaving a backtest with no method it
             // can test.
             with_history(r, 5);
             r.methods = {Method::exact};
             r.history->backtest = true;
         },
         "backtest", "", "backtests historical or filtered_historical"},
        {"a backtest over ten days",
         [](Request &r) {
             // A ten-day return needs at least 11 closes, so 20 are given here and the horizon is
             // what the check must name.
             with_history(r, 20);
             r.book.market.T = 10.0 / 252;
             r.history->backtest = true;
         },
         "backtest", "", "needs a one-day horizon"},
        {"a backtest's window of every return",
         [](Request &r) {
             // A window of 4 lies within the range 1 to 4, but it uses up all four returns and
             // none is left to test against. The fault comes from the two settings together.
             with_history(r, 5);
             r.history->window = 4;
             r.history->backtest = true;
         },
         "window", "4", "leaves no day to backtest"},
    };
    // The default request must pass first; otherwise a case could be refused for something other
    // than its own change.
    ASSERT_NO_THROW(check_request(Request{}));
    for (const Case &c : cases) {
        // A new request for each case, so no change carries over to the next.
        Request request;
        c.change(request);
        try {
            check_request(request);
            // Reached when nothing was thrown. ADD_FAILURE does not leave the test, so the
            // remaining cases still run.
            ADD_FAILURE() << c.fault << ": accepted; expected a fault in " << c.field;
        } catch (const InputError &error) {
            EXPECT_EQ(error.field, c.field) << c.fault << ": " << error.what();
            EXPECT_EQ(error.value, c.value) << c.fault << ": " << error.what();
            EXPECT_NE(error.allowed.find(c.allowed), std::string::npos)
                << c.fault << ": allowed is '" << error.allowed << "', expected it to hold '"
                << c.allowed << "'";
        }
    }
}

TEST(RequestCheck, ABookOnSeveralUnderlyingsIsCheckedUnderlyingByUnderlying)
{
    ASSERT_NO_THROW(check_request(two_underlyings()));
    // what the fault is | the request's change | field | allowed (a part of it)
    struct Case {
        const char *fault;
        std::function<void(Request &)> change;
        const char *field;
        const char *allowed;
    };
    const Case cases[] = {
        {"the second underlying's spot 0", [](Request &r) { r.several->books[1].market.S_0 = 0; },
         "underlyings[1].spot", "greater than 0"},
        {"a correlation beyond 1",
         [](Request &r) {
             // Both mirrored entries change, so the matrix stays symmetric and the size of the
             // correlation is its fault. The old factor came from 0.3 and goes.
             r.several->correlation = {{1, 1.5}, {1.5, 1}};
             r.several->factor.clear();
         },
         "", "correlation"},
        {"a scan of an underlying the book has not",
         [](Request &r) { r.scan = scan_of("C.spot", 1, 2, 2); }, "scan",
         "for a book on several underlyings"},
        {"a scan of a one-leg input", [](Request &r) { r.scan = scan_of("strike", 1, 2, 2); },
         "scan", "for a book on several underlyings"},
        {"a scanned correlation beyond 1",
         [](Request &r) { r.scan = scan_of("correlation.A.B", 0.5, 1.5, 3); }, "scan",
         "at correlation.A.B = 1.5, "},
        {"a scanned spot of B below 0", [](Request &r) { r.scan = scan_of("B.spot", -1, 1, 3); },
         "scan", "at B.spot = -1, underlyings[1].spot -1"},
        {"more underlyings than monte_carlo takes",
         [](Request &r) {
             // A copy, because vector::assign may not be given a reference to an element of the
             // vector it overwrites.
             const Book first = r.several->books[0];
             r.several->books.assign(max_underlyings(Method::monte_carlo) + 1, first);
             const std::size_t n = r.several->books.size();
             // Zeros here and ones on the diagonal below make the identity, a valid correlation at
             // this size, so the number of underlyings is what remains to refuse: 200 + 1 = 201.
             r.several->correlation.assign(n, std::vector<double>(n, 0));
             for (std::size_t i = 0; i < n; ++i) {
                 r.several->correlation[i][i] = 1;
                 // The copies all bear A's name; numbering them makes the names distinct.
                 r.several->books[i].market.name = "U" + std::to_string(i);
             }
             r.several->factor.clear();
             // These entries place the four legs of the old book on its two underlyings and no
             // longer describe this one.
             r.legs.clear();
         },
         "method", "monte_carlo takes a book of at most 200 underlyings; this one has 201"},
    };
    for (const Case &c : cases) {
        Request request = two_underlyings();
        c.change(request);
        try {
            check_request(request);
            ADD_FAILURE() << c.fault << ": accepted";
        } catch (const InputError &error) {
            EXPECT_EQ(error.field, c.field) << c.fault << ": " << error.what();
            EXPECT_NE(std::string(error.what()).find(c.allowed), std::string::npos)
                << c.fault << ": got '" << error.what() << "', expected it to hold '" << c.allowed
                << "'";
        }
    }
}

TEST(RequestCheck, AMessageIsPrintableAndQuotesTheValueAsGiven)
{
    // The user's own text for the value, as the command line passes it.
    try {
        // The trailing zero shows that the text is quoted as given and not printed again from the
        // number 1.5.
        check_level(1.5, "level", "1.50\x1b[2J");
        ADD_FAILURE() << "level 1.5 accepted";
    } catch (const InputError &error) {
        // The error keeps the raw text, escape byte included; the message spells that byte out as
        // the four characters \x1b, so that printing it cannot drive a terminal.
        EXPECT_EQ(error.value, "1.50\x1b[2J");
        EXPECT_STREQ(error.what(), "level 1.50\\x1b[2J: must be greater than 0 and less than 1");
    }
    // A leg's id quoted as JSON writes it, in the value.
    Request request;
    request.book = two_leg_book();
    // The id holds two quotes and a newline, the characters that JSON must escape. In the default
    // request the value of a bad strike stands alone; here the leg's id follows it.
    request.book.legs[0].id = "put \"100\"\n";
    request.book.legs[0].K = -3;
    try {
        check_request(request);
        ADD_FAILURE() << "strike -3 accepted";
    } catch (const InputError &error) {
        EXPECT_EQ(error.value, "-3 (leg \"put \\\"100\\\"\\n\")");
    }
}

TEST(ScanTarget, ANameIsReadOnceIntoTheInputAndItsUnderlyings)
{
    // name | input | underlying | other: of the book on A and B
    struct Case {
        const char *name;
        Input input;
        // For a correlation these are the two underlyings in the order the name gives them, so B.A
        // reads 1, 0 and A.B reads 0, 1. Inputs of the whole book, such as rate, leave both at 0.
        std::size_t underlying, other;
    };
    const Case several[] = {
        {"A.spot", Input::spot, 0, 0},
        {"B.vol", Input::vol, 1, 0},
        {"B.dividend", Input::dividend, 1, 0},
        {"A.drift", Input::drift, 0, 0},
        {"rate", Input::rate, 0, 0},
        {"horizon", Input::horizon, 0, 0},
        {"level", Input::level, 0, 0},
        {"correlation.B.A", Input::correlation, 1, 0},
        {"correlation.A.B", Input::correlation, 0, 1},
    };
    const Request request = two_underlyings();
    for (const Case &c : several) {
        const Scan scan = scan_target(request, scan_of(c.name, 0.1, 0.2, 2));
        // Stops the test here if there is no input, since the next line dereferences the optional.
        ASSERT_TRUE(scan.input.has_value()) << c.name;
        EXPECT_EQ(*scan.input, c.input) << c.name;
        EXPECT_EQ(scan.underlying, c.underlying) << c.name;
        EXPECT_EQ(scan.other, c.other) << c.name;
    }
    // A dot may be part of an underlying's name: every split is tried.
    Request dotted = two_underlyings();
    // "X.Y.B" splits as X and Y.B or as X.Y and B; the second split alone names two underlyings of
    // this book.
    dotted.several->books[0].market.name = "X.Y";
    const Scan pair = scan_target(dotted, scan_of("correlation.X.Y.B", 0.1, 0.2, 2));
    EXPECT_EQ(pair.input, Input::correlation);
    EXPECT_EQ(pair.underlying, 0u);
    EXPECT_EQ(pair.other, 1u);
    // A book's strike and expiry are a one-leg book's alone; no name falls
    // through to a scan that changes nothing.
    Request book;
    // One underlying but two legs, so a strike or an expiry has no single leg to apply to. The
    // other names refused here include a prefixed one and one that differs from spot by its
    // capital alone.
    book.book = two_leg_book();
    // A correlation is named by its pair, never by the word alone.
    for (const char *name :
         {"strike", "expiry", "A.spot", "correlation.A.B", "correlation", "Spot", ""}) {
        EXPECT_THROW(scan_target(book, scan_of(name, 1, 2, 2)), InputError) << name;
    }
    // The same name is accepted on the default request, so the refusal above comes from the book
    // and not from the word.
    EXPECT_EQ(scan_target(Request{}, scan_of("strike", 1, 2, 2)).input, Input::strike);
    EXPECT_THROW(scan_target(Request{}, scan_of("correlation", 1, 2, 2)), InputError);
    for (const char *name :
         {"A.strike", "C.spot", "correlation.A.A", "correlation.A.C", "correlation", "spot"}) {
        // With two underlyings, an input that each has of its own needs a prefix that names one of
        // them, and a correlation needs two different ones.
        EXPECT_THROW(scan_target(request, scan_of(name, 1, 2, 2)), InputError) << name;
    }
}

TEST(Breakdown, ALegsShareIsKeyedByItsIdWhateverOrderTheBookIsWrittenIn)
{
    // The same four legs written in two orders: each leg's monte_carlo share
    // is found under its id in both, and its number is its place as written.
    const Request first = two_underlyings({0, 1, 2, 3});
    const Request second = two_underlyings({3, 2, 1, 0});
    const std::vector<Result> a = evaluate(first);
    const std::vector<Result> b = evaluate(second);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_EQ(a[0].method, Method::monte_carlo);
    // The shares are optional and are dereferenced next, so their absence must end the test here.
    ASSERT_TRUE(a[0].shares && b[0].shares);
    const TceShares &x = *a[0].shares;
    const TceShares &y = *b[0].shares;
    ASSERT_EQ(x.ids.size(), 4u);
    double sum = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(x.numbers[i], i);
        EXPECT_EQ(y.numbers[i], i);
        EXPECT_EQ(x.ids[i], y.ids[3 - i]) << "leg " << i;
        // Exact equality, not closeness: the simulated shares and their standard errors may not
        // depend on the order of the legs even in the last bit. Adding up in the written order
        // would be enough to break this.
        EXPECT_EQ(x.share[i], y.share[3 - i]) << x.ids[i];
        EXPECT_EQ(x.standard_error[i], y.standard_error[3 - i]) << x.ids[i];
        EXPECT_EQ(leg_key(x, i), x.ids[i]);
        sum += x.share[i];
    }
    // The Euler allocation adds up to the TCE (to its rounding).
    EXPECT_NEAR(sum, a[0].figures.tce, 1e-9 * a[0].figures.tce);
    // delta_normal's, under its own law, keyed alike, add up to its TCE.
    ASSERT_EQ(a[1].method, Method::delta_normal);
    ASSERT_TRUE(a[1].shares && b[1].shares);
    double linear = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(a[1].shares->ids[i], b[1].shares->ids[3 - i]) << "leg " << i;
        // These may differ by rounding. The tolerance is relative to the whole TCE, so a leg with
        // a small share is not held to its own last digits.
        EXPECT_NEAR(a[1].shares->share[i], b[1].shares->share[3 - i],
                    1e-14 * std::fabs(a[1].figures.tce))
            << a[1].shares->ids[i];
        linear += a[1].shares->share[i];
    }
    EXPECT_NEAR(linear, a[1].figures.tce, 1e-12 * a[1].figures.tce);
}

TEST(Breakdown, AGroupUnderAScanIsItsOwnBookAtEachPoint)
{
    // Each group's figures at each point of a scan of A's spot against a
    // request of the group's legs alone, built by hand, at that spot: the
    // group on B alone does not move with A; the one on A alone does.
    Request request = two_underlyings();
    // With one method, evaluate gives one result for each scan point, so the three results below
    // line up with the three scanned values.
    request.methods = {Method::delta_normal};
    request.scan = scan_of("A.spot", 90, 110, 3);
    const std::vector<Group> groups = book_groups(request);
    ASSERT_EQ(groups.size(), 3u);
    for (const Group &group : groups) {
        const std::vector<Result> results = evaluate(group.request);
        ASSERT_EQ(results.size(), 3u) << group.name;
        for (std::size_t i = 0; i < results.size(); ++i) {
            const double spot = request.scan->values[i];
            // The group's legs, on the underlyings they hold.
            Request alone = two_underlyings();
            alone.methods = {Method::delta_normal};
            // Sets A's spot by hand to what the scan would have set. For the group on B it has no
            // effect, as A's book is left out below.
            alone.several->books[0].market.S_0 = spot;
            // Refers into alone.several and is valid until the reset below; what must outlive that
            // is copied into held.
            MultiBook &book = *alone.several;
            std::vector<Book> held;
            for (Book &one : book.books) {
                std::vector<Leg> legs;
                for (const Leg &leg : one.legs) {
                    if (leg.group == group.name) {
                        legs.push_back(leg);
                    }
                }
                // An underlying left with no leg of this group is dropped, as the group's own book
                // does not have it.
                one.legs = legs;
                if (!legs.empty()) {
                    held.push_back(one);
                }
            }
            // With several empty, the request is on the one underlying of its book. The list of
            // legs goes too, since it still describes all four.
            alone.several.reset();
            alone.legs.clear();
            // Also guards front() below, which must not be called on an empty vector.
            ASSERT_EQ(held.size(), 1u) << group.name;
            alone.book = held.front();
            const Result expected = evaluate(alone).front();
            // Equal to the bit: a group taken from a book on two underlyings has to go through the
            // same arithmetic as a plain request on one.
            EXPECT_EQ(results[i].figures.quantile, expected.figures.quantile)
                << "group " << group.name << " at A.spot " << spot;
            EXPECT_EQ(results[i].figures.tce, expected.figures.tce)
                << "group " << group.name << " at A.spot " << spot;
            // Each result carries the scanned value it was computed at, in the order of the scan.
            EXPECT_EQ(results[i].point, spot);
        }
    }
    // Their shares of the book's monte_carlo TCE add up to it.
    Request simulated = two_underlyings();
    simulated.methods = {Method::monte_carlo};
    const Result whole = evaluate(simulated).front();
    double sum = 0;
    for (const Group &group : book_groups(simulated)) {
        // Each leg belongs to exactly one group, so the groups' shares count each leg once and add
        // up like the legs' own.
        sum += *group_share(group, whole.shares);
    }
    EXPECT_NEAR(sum, whole.figures.tce, 1e-9 * whole.figures.tce);
}
