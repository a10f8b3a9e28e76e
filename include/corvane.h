// Corvane: the one header applications include.
#ifndef CORVANE_H
#define CORVANE_H

#include "tavo.h"

#endif
