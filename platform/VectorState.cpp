#include "VectorState.h"

namespace platform {

namespace {

[[gnu::target("avx")]] void zeroUpperHalves() noexcept
{
    __builtin_ia32_vzeroupper();
}

bool haveAvx() noexcept
{
    // libgcc's check includes the system's consent to the AVX state (XCR0): without it the
    // instruction would fault.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx");
}

} // namespace

void clearUpperVectorState() noexcept
{
    static const bool avx = haveAvx();
    if (avx)
        zeroUpperHalves();
}

} // namespace platform
