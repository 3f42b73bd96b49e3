/*
 * Holds the table of real SDK functions and a pointer to the table in use, which tests can swap.
 */
#include "nexasdk.h"

#include <atomic>

namespace {

// Filled by position, so the order must match the struct's; two swapped entries of the same
// signature would still compile.
const TNexaSdkTable kReal = {
    ::nexa_init,
    ::nexa_create,
    ::nexa_connect,
    ::nexa_login,
    ::nexa_close,
    ::nexa_open_stream,
    ::nexa_close_stream,
    ::nexa_ptz_ctrl,
    ::nexa_rec_find_file_start,
    ::nexa_rec_find_file_next,
    ::nexa_rec_find_file_stop,
    ::nexa_rec_play_start2,
    ::nexa_rec_play_stop,
    ::nexa_vop2p_call,
    ::nexa_vop2p_send,
    ::nexa_vop2p_hangup,
    ::nexa_remote_setup,
};

std::atomic<const TNexaSdkTable*> gTable{&kReal};

}  // namespace

const TNexaSdkTable& NexaSdk() { return *gTable.load(std::memory_order_acquire); }
const TNexaSdkTable& RealNexaSdk() { return kReal; }
void SetNexaSdk(const TNexaSdkTable* table) { gTable.store(table ? table : &kReal, std::memory_order_release); }
