/* Service status and the service run time in a service process (dispatcher, control handler, status reports). */
#ifndef NTLAYER_SERVICE_H
#define NTLAYER_SERVICE_H

#include "ntlayer/base.h"

NT_BEGIN_DECLS

NT_END_DECLS

#endif
