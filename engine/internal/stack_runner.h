// The stack runner's inside, for the engine and its tests: the engine call it
// makes for each item, which tests replace to make items fail or be refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "keltrix/phase_unwrap.h"
#include "keltrix/stack.h"

namespace keltrix {

// unwrapPhase, stopped as well when `alsoCancel` is set: a stack's own flag,
// beside the caller's options.cancel.
void unwrapPhaseAlsoCancelledBy(const float* input, float* output, const Grid& grid,
                                const UnwrapOptions& options, const std::atomic<bool>& alsoCancel);

// One item's call: `options` carries its draws, its threads and the caller's
// cancel flag; `stackStop` is set when another item has failed. It throws
// UnwrapError as unwrapPhase does.
using ItemCall = std::function<void(const float* input, float* output, const Grid& grid,
                                    const UnwrapOptions& options, const std::atomic<bool>& stackStop)>;

// unwrapStack with another call for each item.
void unwrapStackWith(const float* input, const StackLayout& inputLayout, float* output,
                     const StackLayout& outputLayout, std::int64_t count, const Grid& item,
                     const StackOptions& options, const ItemCall& call);
void unwrapStackWith(const double* input, const StackLayout& inputLayout, float* output,
                     const StackLayout& outputLayout, std::int64_t count, const Grid& item,
                     const StackOptions& options, const ItemCall& call);

}  // namespace keltrix
