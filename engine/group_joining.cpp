// Visits the ordered pairs, joins groups and sets every pixel's cycles.
#include "phase_unwrap.h"

namespace keltrix {

namespace {

inline bool isSingleton(const Pixel* px) noexcept {
  return px->leader == px && px->follower == nullptr;
}

// Links the chain of `absorbed` behind the group of `into` and re-bases every
// absorbed member by `delta`. The walk covers exactly the absorbed chain.
inline void absorb(Pixel* into, Pixel* absorbed, std::int32_t delta) noexcept {
  into->tail->follower = absorbed;
  into->tail = absorbed->tail;
  into->groupSize += absorbed->groupSize;
  for (Pixel* m = absorbed; m != nullptr; m = m->follower) {
    m->cycles += delta;
    m->leader = into;
  }
}

inline void append(Pixel* into, Pixel* single, std::int32_t cycles) noexcept {
  into->tail->follower = single;
  into->tail = single;
  into->groupSize += 1;
  single->leader = into;
  single->cycles = cycles;
}

}  // namespace

void joinGroups(PixelPair* pairs, std::int32_t M, std::int32_t N) {
  const std::int32_t count = M * (N - 1) + N * (M - 1);
  for (std::int32_t i = 0; i < count; ++i) {
    const PixelPair& pair = pairs[i];
    Pixel* f = pair.first;
    Pixel* s = pair.second;
    Pixel* lf = f->leader;
    Pixel* ls = s->leader;
    const std::int32_t t = pair.cycleStep;
    if (lf == ls) continue;
    // The second pixel is tested first: two singletons join the first's group.
    if (isSingleton(s)) {
      append(lf, s, f->cycles - t);
    } else if (isSingleton(f)) {
      append(ls, f, t + s->cycles);
    } else if (lf->groupSize > ls->groupSize) {
      absorb(lf, ls, f->cycles - t - s->cycles);
    } else {
      absorb(ls, lf, t - f->cycles + s->cycles);
    }
  }
}

}  // namespace keltrix
