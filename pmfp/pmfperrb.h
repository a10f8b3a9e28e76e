// PMFPErrBuf: the error buffer handed to each plug-in call.
#ifndef PMFPERRB_H
#define PMFPERRB_H

#include "pmfpdefs.h"

// PMFP_ERR_LEN bytes, empty until a plug-in writes its message; text() is
// always terminated (the forwarding calls terminate it after every call).
class PMFPErrBuf {
public:
    PMFPErrBuf() {
        m_text[0] = 0;
        m_buf.data = m_text;
        m_buf.len = PMFP_ERR_LEN;
    }
    PMFPErrBuf(const PMFPErrBuf&) = delete;
    PMFPErrBuf& operator=(const PMFPErrBuf&) = delete;

    pmfp_buffer_t* buf() { return &m_buf; }
    const char* text() {
        m_text[PMFP_ERR_LEN - 1] = 0;
        return m_text;
    }

private:
    char m_text[PMFP_ERR_LEN];
    pmfp_buffer_t m_buf;
};

#endif
