/*
 * Settles which kernel path the process runs on: the widest one the CPUID checks allow, or a lower
 * one named in the environment. kernelPath() keeps its first answer, so a later change of the
 * variable has no effect, while processorKernelPath() checks again on each call and ignores the
 * variable.
 */
#include "platform/ml/KernelPath.h"

#include <algorithm>
#include <cstdlib>

#include "platform/ml/MLModelError.h"

namespace ML {

namespace {

constexpr KernelPath paths[] = {KernelPath::portable, KernelPath::avx2, KernelPath::avx512,
                                KernelPath::avx512Bf16};

KernelPath chosenPath() {
    const auto widest = processorKernelPath();
    const char* named = std::getenv("SAYLOFT_ML_KERNELS");
    if (!named || !*named)
        return widest;
    for (const auto path : paths)
        if (kernelPathName(path) == named)
            return std::min(path, widest);
    throw MLModelError(MLModelError::Code::io,
                       std::string("SAYLOFT_ML_KERNELS is \"") + named +
                           "\", not one of portable, avx2, avx512 and avx512-bf16");
}

} // namespace

KernelPath processorKernelPath() {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") ||
        !__builtin_cpu_supports("f16c"))
        return KernelPath::portable;
    if (!__builtin_cpu_supports("avx512f"))
        return KernelPath::avx2;
    // Lacking one of these four is enough to stay at avx512, as code for the top path may use them
    // all.
    if (!__builtin_cpu_supports("avx512bw") || !__builtin_cpu_supports("avx512vl") ||
        !__builtin_cpu_supports("avx512vnni") || !__builtin_cpu_supports("avx512bf16"))
        return KernelPath::avx512;
    return KernelPath::avx512Bf16;
}

KernelPath kernelPath() {
    // Initialised once even when threads race to it. If chosenPath() throws, the static stays
    // unset and the next call tries again.
    static const KernelPath path = chosenPath();
    return path;
}

std::string kernelPathName(KernelPath path) {
    switch (path) {
    case KernelPath::portable:
        return "portable";
    case KernelPath::avx2:
        return "avx2";
    case KernelPath::avx512:
        return "avx512";
    case KernelPath::avx512Bf16:
        return "avx512-bf16";
    }
    return "portable";
}

} // namespace ML
