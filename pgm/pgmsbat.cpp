// PGMSendBatch: an application's hold on the network layer's sends.
#include "pgmsbat.h"

#include <new>

#include "pgm.h"
#include "pgmnet.h"
#include "tavo.h"

PGMSendBatch::PGMSendBatch() : m_batch(nullptr)
{
    TAVOLockGuard guard;
    PGM* pgm = PGM::current();
    if (pgm != nullptr)
        m_batch = new (std::nothrow) PGMNetBatch(pgm->context());
}

PGMSendBatch::~PGMSendBatch()
{
    TAVOLockGuard guard;
    delete m_batch;
}
