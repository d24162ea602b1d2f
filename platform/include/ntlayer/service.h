/* the Service Control Manager and the service dispatcher (served by the system process). */
#ifndef NTLAYER_SERVICE_H
#define NTLAYER_SERVICE_H

#include "ntlayer/base.h"

NT_BEGIN_DECLS

NT_END_DECLS

#endif
