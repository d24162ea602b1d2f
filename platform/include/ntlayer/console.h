/* console handles and modes (standard handles, GetConsoleMode; the screen comes later). */
#ifndef NTLAYER_CONSOLE_H
#define NTLAYER_CONSOLE_H

#include "ntlayer/base.h"

NT_BEGIN_DECLS

NT_END_DECLS

#endif
