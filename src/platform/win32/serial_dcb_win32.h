#pragma once
// The device control block of every COM port the driver opens. Win32 backend only.
#include <windows.h>

#include <cstdint>

namespace zarn::platform {

// Sets, on a DCB read from the port, every field that binary data depends on: 8N1 at `baud`,
// binary mode, DTR and RTS on, and no software or hardware flow control, NUL stripping,
// parity check, error-character replacement or abort on error. Nothing that an earlier
// program left on the port survives: with XON/XOFF left on, a reply byte 0x11 vanishes and
// 0x13 stops every later write.
void make_binary_dcb(DCB* dcb, uint32_t baud);

}  // namespace zarn::platform
