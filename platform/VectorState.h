#pragma once
// The upper halves of the 256-bit vector registers, left in use by code that ran before
// (a library routine that ends without clearing them), make every later instruction of
// the older 128-bit vector set wait on them on many processors: the GUI thread's own
// drawing and the frame block's colour conversion (SSE code in swscale and Qt) then ran
// at up to half their speed for the rest of the handler. Clearing them before such work
// costs a single instruction.
namespace platform {

// Marks the upper halves of the vector registers unused (a no-op on processors without
// AVX). Nothing live may be held in them: call it between pieces of work, never inside
// vector code.
void clearUpperVectorState() noexcept;

} // namespace platform
