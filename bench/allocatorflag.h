// The allocator flag of the benchmarks that move chunk buffers: by default
// start-up's allocator settings apply, as the service applies them;
// --default_allocator leaves the C library's defaults, to see what they cost.
#pragma once

namespace benchsupport {

// Takes --default_allocator out of the arguments (Google Benchmark would
// reject it) and applies start-up's allocator settings unless it was given.
void apply_allocator_flag(int* argc, char** argv);

}  // namespace benchsupport
