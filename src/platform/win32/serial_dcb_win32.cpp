#include "platform/win32/serial_dcb_win32.h"

namespace zarn::platform {

void make_binary_dcb(DCB* dcb, uint32_t baud) {
  dcb->DCBlength = sizeof *dcb;
  dcb->BaudRate = baud;
  dcb->fBinary = TRUE;
  dcb->fParity = FALSE;
  dcb->fOutxCtsFlow = FALSE;
  dcb->fOutxDsrFlow = FALSE;
  dcb->fDtrControl = DTR_CONTROL_ENABLE;
  dcb->fDsrSensitivity = FALSE;
  // Only meaningful with input flow control, which is off: never hold the transmitter.
  dcb->fTXContinueOnXoff = TRUE;
  dcb->fOutX = FALSE;
  dcb->fInX = FALSE;
  dcb->fErrorChar = FALSE;
  dcb->fNull = FALSE;
  dcb->fRtsControl = RTS_CONTROL_ENABLE;
  dcb->fAbortOnError = FALSE;
  dcb->ByteSize = 8;
  dcb->Parity = NOPARITY;
  dcb->StopBits = ONESTOPBIT;
  // Unused with the flags above, but some drivers refuse a block whose XON and XOFF
  // characters are equal (as a zeroed one has).
  dcb->XonChar = 0x11;
  dcb->XoffChar = 0x13;
  dcb->ErrorChar = 0;
  dcb->EofChar = 0;
  dcb->EvtChar = 0;
}

}  // namespace zarn::platform
