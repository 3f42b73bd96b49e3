// nexasdk.h - the table through which the connector and the camera worker
// call the NexaClient SDK.
//
// Every SDK call of this module goes through NexaSdk(), whose members carry
// the SDK's own names, so a call site reads NexaSdk().nexa_connect(...). By
// default the table holds the real library's functions; tests install a
// scripted double with SetNexaSdk() to check exact call sequences.
#pragma once

#include "nexaclient.h"

struct TNexaSdkTable {
  decltype(&::nexa_init) nexa_init;
  decltype(&::nexa_create) nexa_create;
  decltype(&::nexa_connect) nexa_connect;
  decltype(&::nexa_login) nexa_login;
  decltype(&::nexa_close) nexa_close;
  decltype(&::nexa_open_stream) nexa_open_stream;
  decltype(&::nexa_close_stream) nexa_close_stream;
  decltype(&::nexa_ptz_ctrl) nexa_ptz_ctrl;
  decltype(&::nexa_rec_find_file_start) nexa_rec_find_file_start;
  decltype(&::nexa_rec_find_file_next) nexa_rec_find_file_next;
  decltype(&::nexa_rec_find_file_stop) nexa_rec_find_file_stop;
  decltype(&::nexa_rec_play_start2) nexa_rec_play_start2;
  decltype(&::nexa_rec_play_stop) nexa_rec_play_stop;
  decltype(&::nexa_vop2p_call) nexa_vop2p_call;
  decltype(&::nexa_vop2p_send) nexa_vop2p_send;
  decltype(&::nexa_vop2p_hangup) nexa_vop2p_hangup;
  decltype(&::nexa_remote_setup) nexa_remote_setup;
};

// The table in use.
const TNexaSdkTable& NexaSdk();
// The real library's table.
const TNexaSdkTable& RealNexaSdk();
// Installs a table (null restores the real one). Install before any worker
// runs; the table must outlive its use.
void SetNexaSdk(const TNexaSdkTable* table);
