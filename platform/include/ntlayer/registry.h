/* the registry (served by the system process). */
#ifndef NTLAYER_REGISTRY_H
#define NTLAYER_REGISTRY_H

#include "ntlayer/base.h"

NT_BEGIN_DECLS

NT_END_DECLS

#endif
