// Message plug-ins: the plug-in control and the sender and receiver that pass every message through it.
#ifndef PMFP_H
#define PMFP_H

#include "pmfpdefs.h"
#include "pmfppctl.h"
#include "pmfprecv.h"
#include "pmfpsndr.h"

#endif
