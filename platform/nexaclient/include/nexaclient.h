/*
 * NexaClient: the device SDK through which the client reaches cameras and
 * recorders. Plain C interface on opaque handles.
 *
 * Threads: callbacks run on the SDK's own threads, concurrently with calls
 * made by the application. Memory passed to a callback (frame data, codec
 * names, set-up replies) is valid only for the duration of that callback.
 * No callback of a device starts after nexa_close() on it has returned; a
 * callback already running on an SDK thread may still finish, and
 * nexa_close() never waits for it (so it is safe to call nexa_close() while
 * holding a lock that a callback may want).
 *
 * Reaching a device: nexa_connect(h, "", ip, port) connects directly over
 * TCP; nexa_connect(h, id, "", 0) reaches the device with cloud identifier
 * `id` through the relay named by the environment variable NEXA_RELAY
 * ("host:port"; default 127.0.0.1:27900). NEXA_TIMEOUT_MS (default 5000)
 * bounds every wait for a device's answer, the TCP connect included.
 */
#ifndef NEXACLIENT_H
#define NEXACLIENT_H

#include <stddef.h>
#include <stdint.h>

#if defined(NEXACLIENT_BUILDING)
#define NEXA_API __attribute__((visibility("default")))
#else
#define NEXA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. 0 is success; every failure is negative. */
#define NEXA_OK 0
#define NEXA_ERR_PARAM (-1)       /* bad argument or unknown handle */
#define NEXA_ERR_NOT_INIT (-2)    /* nexa_init() was not called */
#define NEXA_ERR_UNREACHABLE (-3) /* address cannot be reached / refused */
#define NEXA_ERR_TIMEOUT (-4)     /* nobody answered in time */
#define NEXA_ERR_OFFLINE (-5)     /* relay or device turned the connection down */
#define NEXA_ERR_PROTOCOL (-6)    /* peer broke the wire protocol */
#define NEXA_ERR_NOT_CONNECTED (-7)
#define NEXA_ERR_BUSY (-8)      /* already connected */
#define NEXA_ERR_REFUSED (-9)   /* device refused the request */
#define NEXA_ERR_PASSWORD (-20) /* wrong user name or password */

/* Disconnect reasons passed to callback slot 1. */
#define NEXA_REASON_LOCAL (-10)    /* closed by this side */
#define NEXA_REASON_PEER (-11)     /* the device closed the connection */
#define NEXA_REASON_PROTOCOL (-12) /* malformed or oversized message */
#define NEXA_REASON_IO (-13)       /* socket error */

/* Frame types in callback slots 8 and 12. */
#define NEXA_FRAME_AUDIO 0
#define NEXA_FRAME_KEY 1
#define NEXA_FRAME_VIDEO 2

/* Streams for nexa_open_stream / nexa_close_stream. */
#define NEXA_STREAM_MAIN 0
#define NEXA_STREAM_SUB 1

/* PTZ commands for nexa_ptz_ctrl: a move command keeps the head moving that
 * way until the stop command (0) or another command; param1 is the speed. */
#define NEXA_PTZ_STOP 0
#define NEXA_PTZ_UP 2
#define NEXA_PTZ_DOWN 3
#define NEXA_PTZ_LEFT 4
#define NEXA_PTZ_RIGHT 5
#define NEXA_PTZ_ZOOM_IN 8
#define NEXA_PTZ_ZOOM_OUT 9

/* Record types: bit mask; 15 selects all of them. */
#define NEXA_REC_NORMAL 1
#define NEXA_REC_ALARM 2
#define NEXA_REC_MOTION 4
#define NEXA_REC_MANUAL 8
#define NEXA_REC_ALL 15

/* Most records in one search block. */
#define NEXA_REC_BLOCK_MAX 100

typedef struct nexa_device_s* nexa_handle_t;     /* one device connection */
typedef struct nexa_search_s* nexa_search_t;     /* one record search */
typedef struct nexa_playback_s* nexa_playback_t; /* one playback */

/* One recording: 20 bytes, little-endian host layout. */
typedef struct nexa_rec_file_s {
  uint32_t channel;    /* +0  channel */
  uint32_t type;       /* +4  record type (NEXA_REC_* bit) */
  uint32_t start_time; /* +8  Unix seconds */
  uint32_t end_time;   /* +12 Unix seconds */
  uint32_t file_size;  /* +16 bytes */
} nexa_rec_file_s;

/* One block of a record search: 2004 bytes. records_cnt <= 100. */
typedef struct nexa_rec_files_s {
  uint32_t records_cnt;
  nexa_rec_file_s records[NEXA_REC_BLOCK_MAX];
} nexa_rec_files_s;

/* Callback types. Every callback gets the device handle and then the user
 * context given to nexa_create. */
typedef void (*nexa_cb_reserved)(nexa_handle_t h, void* user);
/* slot 1 */
typedef void (*nexa_cb_disconnect)(nexa_handle_t h, void* user, int reason);
/* slot 8: live frame */
typedef void (*nexa_cb_frame)(nexa_handle_t h, void* user, int frame_type, const void* data, int size, uint32_t channel,
                              int64_t timestamp_ms, int width, int height, int sample_rate, int sample_width,
                              int sample_channels, const char* codec);
/* slot 9: playback started; number = the playback's channel */
typedef void (*nexa_cb_number)(nexa_handle_t h, void* user, int number);
/* slot 12: playback frame; gen_time = recording time, Unix seconds */
typedef void (*nexa_cb_rec_frame)(nexa_handle_t h, void* user, int frame_type, const void* data, int size,
                                  uint32_t channel, int64_t timestamp_ms, int width, int height, int sample_rate,
                                  int sample_width, int sample_channels, uint32_t gen_time, const char* codec);
/* slot 13: talk call result, 0 = call up */
typedef void (*nexa_cb_result)(nexa_handle_t h, void* user, int result);
/* slot 16: remote set-up reply (UTF-8 JSON, not NUL-terminated) */
typedef void (*nexa_cb_data)(nexa_handle_t h, void* user, const char* data, int length);

/* The callback table: 19 slots, 0 to 18. Slots not named are never called by
 * this SDK and may be null. */
typedef struct nexa_callbacks_s {
  nexa_cb_reserved slot0;
  nexa_cb_disconnect on_disconnect; /* 1 */
  nexa_cb_reserved slot2;
  nexa_cb_reserved slot3;
  nexa_cb_reserved slot4;
  nexa_cb_reserved slot5;
  nexa_cb_reserved slot6;
  nexa_cb_reserved slot7;           /* always null in the client */
  nexa_cb_frame on_frame;           /* 8 */
  nexa_cb_number on_rec_play_start; /* 9 */
  nexa_cb_reserved slot10;
  nexa_cb_reserved slot11;
  nexa_cb_rec_frame on_rec_frame; /* 12 */
  nexa_cb_result on_talk_result;  /* 13 */
  nexa_cb_reserved slot14;
  nexa_cb_reserved slot15;
  nexa_cb_data on_remote_setup; /* 16 */
  nexa_cb_reserved slot17;
  nexa_cb_reserved slot18;
} nexa_callbacks_s;

/* Keeps a copy of the table; later calls replace it. */
NEXA_API int nexa_init(const nexa_callbacks_s* callbacks);
/* A new, unconnected handle; null only when out of memory. */
NEXA_API nexa_handle_t nexa_create(void* user);
/* 0 connected; negative when nobody answers or the address is unreachable,
 * within NEXA_TIMEOUT_MS. */
NEXA_API int nexa_connect(nexa_handle_t h, const char* id, const char* ip, int port);
/* 0 signed in, NEXA_ERR_PASSWORD (-20) on a wrong password. */
NEXA_API int nexa_login(nexa_handle_t h, const char* user, const char* password);
/* Ends the connection and frees the handle, its searches and playbacks. */
NEXA_API int nexa_close(nexa_handle_t h);

NEXA_API int nexa_open_stream(nexa_handle_t h, int channel, int stream);
NEXA_API int nexa_close_stream(nexa_handle_t h, int channel, int stream);
NEXA_API int nexa_ptz_ctrl(nexa_handle_t h, int channel, int command, int param1, int param2);

/* Record search: null when the search did not start. Blocks hold at most
 * 100 records; the block returned by _next stays valid until the next
 * _next or _stop on that search; null or records_cnt 0 means done. */
NEXA_API nexa_search_t nexa_rec_find_file_start(nexa_handle_t h, int channel_count, const uint8_t* channels,
                                                int64_t start, int64_t end, int type);
NEXA_API nexa_rec_files_s* nexa_rec_find_file_next(nexa_search_t s);
NEXA_API int nexa_rec_find_file_stop(nexa_search_t s);

/* Playback of recordings: null when it did not start; frames in slot 12. */
NEXA_API nexa_playback_t nexa_rec_play_start2(nexa_handle_t h, int channel_count, const uint8_t* channels,
                                              int64_t start, int64_t end, int type, int open_type);
NEXA_API int nexa_rec_play_stop(nexa_playback_t p);

/* Two-way talk: the outcome of the call arrives in slot 13. */
NEXA_API int nexa_vop2p_call(nexa_handle_t h, int channel);
NEXA_API int nexa_vop2p_send(nexa_handle_t h, const void* data, int size, int64_t timestamp, const char* codec,
                             int sample_rate, int sample_width, int channels, float ratio);
NEXA_API int nexa_vop2p_hangup(nexa_handle_t h);

/* Remote set-up: UTF-8 JSON request; the reply arrives in slot 16. */
NEXA_API int nexa_remote_setup(nexa_handle_t h, const char* data, int length);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(nexa_rec_file_s) == 20, "record is 20 bytes");
static_assert(sizeof(nexa_rec_files_s) == 2004, "search block is 2004 bytes");
static_assert(offsetof(nexa_rec_files_s, records) == 4, "records at +4");
static_assert(offsetof(nexa_rec_file_s, type) == 4, "type at +4");
static_assert(offsetof(nexa_rec_file_s, start_time) == 8, "start at +8");
static_assert(offsetof(nexa_rec_file_s, end_time) == 12, "end at +12");
static_assert(sizeof(nexa_callbacks_s) == 19 * sizeof(void*), "callback table has 19 slots");
static_assert(offsetof(nexa_callbacks_s, on_disconnect) == 1 * sizeof(void*));
static_assert(offsetof(nexa_callbacks_s, on_frame) == 8 * sizeof(void*));
static_assert(offsetof(nexa_callbacks_s, on_rec_play_start) == 9 * sizeof(void*));
static_assert(offsetof(nexa_callbacks_s, on_rec_frame) == 12 * sizeof(void*));
static_assert(offsetof(nexa_callbacks_s, on_talk_result) == 13 * sizeof(void*));
static_assert(offsetof(nexa_callbacks_s, on_remote_setup) == 16 * sizeof(void*));
#else
_Static_assert(sizeof(nexa_rec_files_s) == 2004, "search block is 2004 bytes");
_Static_assert(sizeof(nexa_callbacks_s) == 19 * sizeof(void*), "19 slots");
#endif

#endif /* NEXACLIENT_H */
