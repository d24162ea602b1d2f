/* network management: NetUserGetInfo, NetGetDCName. */
#ifndef NTLAYER_NETAPI_H
#define NTLAYER_NETAPI_H

#include "ntlayer/base.h"

NT_BEGIN_DECLS

NT_END_DECLS

#endif
