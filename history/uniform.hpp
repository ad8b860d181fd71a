// The uniform draws that history's simulations take as an argument: a
// function of a stream and an index, u(stream, index) in (0, 1), the same
// number for the same pair wherever and whenever it is asked (a
// counter-based generator such as the engine's Philox). A simulation asks
// for replicate b's i-th draw as u(b, i), so its figures depend on the pairs
// alone and not on how the replicates are split over threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace risk {

using CounterUniform = std::function<double(std::uint64_t stream, std::uint64_t index)>;

// Replicates first to last - 1 handed out over `threads` threads (0: all
// the machine's), each replicate done by work(replicate) exactly once;
// runs on the calling thread where one thread is asked or the range is
// small, and on it beside the others where not. What a replicate's work
// throws stops every thread at the end of its replicate (the replicates
// not yet begun are not done) and is thrown again on the calling thread
// once all have ended: the first to fail, where several do.
void for_replicates(std::size_t first, std::size_t last, unsigned threads,
                    const std::function<void(std::size_t)> &work);

} // namespace risk
