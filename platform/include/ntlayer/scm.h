/* The Service Control Manager's client calls (served by the system process). */
#ifndef NTLAYER_SCM_H
#define NTLAYER_SCM_H

#include "ntlayer/base.h"
#include "ntlayer/service.h"

NT_BEGIN_DECLS

NT_END_DECLS

#endif
