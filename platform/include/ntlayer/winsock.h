/* Windows Sockets 1.1. */
#ifndef NTLAYER_WINSOCK_H
#define NTLAYER_WINSOCK_H

#include "ntlayer/base.h"

NT_BEGIN_DECLS

NT_END_DECLS

#endif
