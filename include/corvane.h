// Corvane: the one header applications include.
#ifndef CORVANE_H
#define CORVANE_H

// Framework.
#include "tavo.h"
#include "tavoconr.h"
#include "tavopars.h"
#include "tavosock.h"
#include "tavowmon.h"

// Protocol: packets, sessions, parameters and the engine.
#include "pgmbuff.h"
#include "pgmengin.h"
#include "pgmlistn.h"
#include "pgmparam.h"
#include "pgmrecvr.h"
#include "pgmsbat.h"
#include "pgmsendr.h"
#include "pgmtsi.h"

// Message plug-ins.
#include "pmfp.h"

#endif
