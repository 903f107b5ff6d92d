// Which instruction sets the runtime's kernels use: the widest the processor has, decided once
// per process from CPUID, or a lower one named by the environment variable SAYLOFT_ML_KERNELS
// ("portable", "avx2", "avx512" or "avx512-bf16"; a higher one than the processor has means its
// own). Code compiled for a path is reached only through the path's check. Any thread.
#pragma once

#include <string>

namespace ML {

// Each path includes the instruction sets of the ones before it: avx2 is AVX2 with FMA and
// F16C, avx512 adds AVX-512 F, and avx512Bf16 adds AVX-512 BW, VL, 8-bit integer dot products
// (VNNI) and bfloat16 dot products (every processor with the last has the others).
enum class KernelPath { portable, avx2, avx512, avx512Bf16 };

// The path of this process. MLModelError (io) when SAYLOFT_ML_KERNELS names none of the paths.
KernelPath kernelPath();

// The widest path the processor itself has.
KernelPath processorKernelPath();

// "portable", "avx2", "avx512" or "avx512-bf16".
std::string kernelPathName(KernelPath path);

} // namespace ML
