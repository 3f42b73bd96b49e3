/*
 * ZR_Media: FFmpeg-based video and audio decoding, pixel conversions and
 * resizing, G.711 A-law, and H.264/H.265 picture-size parsing, behind plain C
 * functions on an opaque handle.
 *
 * Results are integers: 0 (or a count) for success, negative codes for
 * failure; nothing raises. A handle is used by one thread at a time; the
 * pixel helpers, the G.711 conversions and the size parsers keep no state
 * and may run on any number of threads at once.
 */
#ifndef ZR_MEDIA_H
#define ZR_MEDIA_H

#include <stdint.h>

#if defined(ZR_MEDIA_BUILDING)
#define ZR_MEDIA_API __attribute__((visibility("default")))
#else
#define ZR_MEDIA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Codec identifiers as they cross this interface. */
#define ZR_MEDIA_CODEC_H264 28
#define ZR_MEDIA_CODEC_H265 174
#define ZR_MEDIA_CODEC_AAC 86018

/* Output types of ZR_Media_VideoDecoderDecode. */
#define ZR_MEDIA_OUT_YUV420P 0 /* contiguous Y, U, V planes; stride ignored */
#define ZR_MEDIA_OUT_NONE 1    /* nothing written: the picture stays in the handle */
#define ZR_MEDIA_OUT_RGB565 2  /* 2 bytes a pixel, little-endian */
#define ZR_MEDIA_OUT_BGR24 3   /* bytes B, G, R */
#define ZR_MEDIA_OUT_BGRA 4    /* bytes B, G, R, A */

/* Most PCM bytes one ZR_Media_AudioDecoderDecode call writes. */
#define ZR_MEDIA_AUDIO_OUT_MAX 4096

/* Opaque codec handle; zeroed at creation, filled by an init call. */
typedef struct ZR_MediaCodec* MediaCodecHandle;
/* Opaque file-reading handle; no export creates one. */
typedef struct ZR_MediaFile* MediaFileHandle;

/* Once per process before any codec is used: FFmpeg logs errors only. */
ZR_MEDIA_API void ZR_Media_init(void);

/* Handle creation: all four make the same zeroed handle (null when memory is
 * short). */
ZR_MEDIA_API MediaCodecHandle ZR_Media_CreateVideoDecoder(void);
ZR_MEDIA_API MediaCodecHandle ZR_Media_CreateAudioDecoder(void);
ZR_MEDIA_API MediaCodecHandle ZR_Media_CreateVideoEncoder(void);
ZR_MEDIA_API MediaCodecHandle ZR_Media_CreateAudioEncoder(void);

/* Opens an H.264 (28) or H.265 (174) decoder for pictures of width x height,
 * the size of the caller's output memory.
 * 0 opened; -1 no video decoder for the identifier; -2 the decoder did not
 * open (also for a size outside 1..16384); -3 null handle. */
ZR_MEDIA_API int32_t ZR_Media_VideoDecoderInit(MediaCodecHandle handle, int32_t codec_id, int32_t width,
                                               int32_t height);

/* Decodes one packet. A picture that came out is written to out at the size
 * given at init (scaled when the stream's pictures differ), rows at
 * out_stride bytes for types 2, 3 and 4. *decoder_result receives the
 * packet's length when the decoder took it, else a negative FFmpeg error.
 * 0 done (also for an output type that writes nothing); 1 no picture came
 * out (also on a handle whose init failed); 5 the conversion could not be
 * set up (unconvertible source, stride too small for a row, odd size for
 * type 0); -3 null handle. out is left alone unless the result is 0. */
ZR_MEDIA_API int32_t ZR_Media_VideoDecoderDecode(MediaCodecHandle handle, const uint8_t* data, int32_t length,
                                                 uint8_t* out, int32_t* decoder_result, int32_t out_stride,
                                                 int32_t out_type);

/* Writes the rectangle (x, y, width, height) of the last picture a decode
 * brought out (kept in the handle until the next one; the rectangle is one
 * of the picture at the init size, taken from the same place of a picture
 * of another size) into out at
 * out_width x out_height, in the layout of out_type as a decode does; a
 * picture converted to another size is scaled nearest-pixel. So a caller
 * that decodes with ZR_MEDIA_OUT_NONE writes each picture once, straight at
 * the size it shows it, or in parts into places of one picture. 0 done (also
 * for an output type that writes nothing); 1 no picture yet; 5 the
 * conversion could not be set up (as for a decode, and for a rectangle
 * outside the picture or whose corner is not on its chroma grid); -3 null
 * handle. out is left alone unless the result is 0. */
ZR_MEDIA_API int32_t ZR_Media_VideoDecoderPicture(MediaCodecHandle handle, int32_t x, int32_t y, int32_t width,
                                                  int32_t height, uint8_t* out, int32_t out_stride, int32_t out_type,
                                                  int32_t out_width, int32_t out_height);

/* Frees the handle and everything in it. 0; -3 null handle. */
ZR_MEDIA_API int32_t ZR_Media_VideoDeocderRelease(MediaCodecHandle handle);

/* Pixel helpers (no handle, no init). Planar YUV 4:2:0 here is the type-0
 * layout. Each returns -1, writing nothing, when the conversion cannot be set
 * up (null memory, sizes below 1, an odd side of a 4:2:0 picture or an odd
 * width of a 4:2:2 one). */
/* RGB24 (R, G, B) to planar YUV 4:2:0; 0. */
ZR_MEDIA_API int32_t ZR_Media_RGB24toYV12(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height);
/* Planar YUV 4:2:0 to type 2 RGB565, 3 BGR24, 4 RGBA (flag non-zero) or BGRA
 * (flag 0), any other type RGB24; returns the type. */
ZR_MEDIA_API int32_t ZR_Media_YV12ToRGBXX(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height, int32_t type,
                                          int32_t flag);
/* Packed 4:2:2 in byte order U, Y, V, Y to RGB24 (R, G, B); 0. */
ZR_MEDIA_API int32_t ZR_Media_YUYVToRGB24(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height);
/* BGR24 resized; returns the destination width. */
ZR_MEDIA_API int32_t ZR_Media_ResizeRGB24(const uint8_t* src, uint8_t* dst, int32_t src_width, int32_t src_height,
                                          int32_t dst_width, int32_t dst_height);
/* Planar YUV 4:2:0 resized; returns the destination width. */
ZR_MEDIA_API int32_t ZR_Media_ResizeYV12(const uint8_t* src, uint8_t* dst, int32_t src_width, int32_t src_height,
                                         int32_t dst_width, int32_t dst_height);

/* Opens an AAC (86018) decoder whose output is mono signed 16-bit PCM at
 * sample_rate, whatever rate the frames come at (their ADTS headers say it;
 * frames without one are taken to be at sample_rate); channels and bits are
 * not used. Prints "open decodec!".
 * 0 opened; -1 no audio decoder for the identifier; -2 did not open; -3 null
 * handle. */
ZR_MEDIA_API int32_t ZR_Media_AudioDecoderInit(MediaCodecHandle handle, int32_t codec_id, int32_t sample_rate,
                                               int32_t channels, int32_t bits, int32_t frame_size);

/* Decodes one packet into mono 16-bit PCM, at most ZR_MEDIA_AUDIO_OUT_MAX
 * bytes; *pcm_bytes := bytes written. Frames at another rate than the one
 * asked for are resampled, a few samples carried over to the next packet so
 * that the sound runs on without a seam. 0 samples written; -1 none came out;
 * -2 the decoder rejected the packet (*pcm_bytes unchanged); -3 null
 * handle. */
ZR_MEDIA_API int32_t ZR_Media_AudioDecoderDecode(MediaCodecHandle handle, const uint8_t* data, int32_t length,
                                                 uint8_t* pcm, int32_t* pcm_bytes);
ZR_MEDIA_API int32_t ZR_Media_AudioDecoderRelease(MediaCodecHandle handle);

/* G.711 A-law: count samples each way; a count of 0 or less writes nothing. */
ZR_MEDIA_API void ALaw2PCM(int16_t* pcm, const uint8_t* alaw, int32_t count);
ZR_MEDIA_API void PCM2ALaw(uint8_t* alaw, const int16_t* pcm, int32_t count);

/* Encoder entry points: they open and release encoders but encode nothing. */
ZR_MEDIA_API int32_t ZR_Media_VideoEncoderInit(MediaCodecHandle handle, int32_t codec_id, int32_t width, int32_t height,
                                               int32_t bit_rate, int32_t gop_size);
/* Always 1. */
ZR_MEDIA_API int32_t ZR_Media_VideoEncoderEncode(MediaCodecHandle handle, const uint8_t* data, int32_t length,
                                                 uint8_t* out, int32_t* out_length);
ZR_MEDIA_API int32_t ZR_Media_VideoEncoderRelease(MediaCodecHandle handle);
/* Returns the encoder's frame size; *extradata gets a malloc'ed copy of the
 * encoder's extra data (the caller frees it) when *extradata_size > 0. */
ZR_MEDIA_API int32_t ZR_Media_AudioEncoderInit(MediaCodecHandle handle, int32_t codec_id, int32_t sample_rate,
                                               int32_t channels, int32_t bit_rate, uint8_t** extradata,
                                               int32_t* extradata_size);
/* Always -1. */
ZR_MEDIA_API int32_t ZR_Media_AudioEncoderEncode(MediaCodecHandle handle, const uint8_t* data, int32_t length,
                                                 uint8_t* out, int32_t* out_length);
ZR_MEDIA_API int32_t ZR_Media_AudioEncoderRelease(MediaCodecHandle handle);

/* Media-file entry points. Writing makes nothing: createfile always returns
 * null, write_frame and closewritefile always -1. */
ZR_MEDIA_API MediaFileHandle ZR_Media_createfile(const char* filename, int32_t width, int32_t height,
                                                 int32_t frame_rate);
ZR_MEDIA_API int32_t ZR_Media_write_frame(MediaFileHandle file, const uint8_t* data, int32_t length, int32_t is_video,
                                          int64_t pts);
ZR_MEDIA_API int32_t ZR_Media_closewritefile(MediaFileHandle file);
/* File position of the packet of the last frame read; -2 null handle. */
ZR_MEDIA_API int64_t ZR_Media_get_playPos(MediaFileHandle file);
/* Seeks to pos seconds; FFmpeg's seek result; -2 null handle. */
ZR_MEDIA_API int32_t ZR_Media_seek_file(MediaFileHandle file, int32_t pos);
/* 0 after writing the next frame as planar YUV 4:2:0; -1 at the end of the
 * input or for a null handle. */
ZR_MEDIA_API int32_t ZR_Media_getcapframe(MediaFileHandle file, uint8_t* out);

/* Coded picture size from the SPS of an Annex B access unit (cropping not
 * applied); sizes outside 16..8192 are not usable. Outputs are written only
 * when an SPS gave a size.
 * GetWidthHeight (H.264): -1 at the first NAL unit that is not a usable SPS,
 * 0 when the scan ends without one.
 * H265GetWidthHeight: 0 when the first SPS gave a size, else -1. */
ZR_MEDIA_API int32_t GetWidthHeight(const uint8_t* buf, int32_t length, int32_t* width, int32_t* height);
ZR_MEDIA_API int32_t H265GetWidthHeight(const uint8_t* buf, int32_t length, int32_t* width, int32_t* height);

/* Takes over the library's diagnostic texts, process-wide: fn receives each
 * one as it would be printed (line end included where the text has one) with
 * arg; a function that ignores them silences the library. NULL restores the
 * default: standard output. */
typedef void (*ZR_Media_diag_fn)(const char* text, void* arg);
ZR_MEDIA_API void ZR_Media_set_diag(ZR_Media_diag_fn fn, void* arg);

#ifdef __cplusplus
}
#endif

#endif
