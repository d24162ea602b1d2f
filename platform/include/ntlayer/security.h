/* SIDs, tokens, security descriptors, access lists, account lookup, process broker. */
#ifndef NTLAYER_SECURITY_H
#define NTLAYER_SECURITY_H

#include "ntlayer/base.h"

NT_BEGIN_DECLS

NT_END_DECLS

#endif
