/* The extension client: writes canvases into the camera daemon's input node over PipeWire.
 *
 * A plain C interface with small integer result codes (named below); the camera sink turns codes
 * into texts. PipeWire's own text for a failed open is logged. No global state: everything about an
 * open input lives in the handle the caller owns. One handle is
 * used by one thread at a time; vtvc_device_present may run on any thread.
 *
 * open out-codes: 0 opened, 1 no device with this UID, 2 the device has no usable input,
 *                 3 the writer stream could not be created or connected.
 * push results:   0 queued, 1 dropped (no free buffer, or the writer is not linked to the input
 *                 yet: opening never waits for the link), -1 no buffer could be taken (the writer
 *                 is no longer linked to the input, or failed), -2 the buffer could not be filled,
 *                 -3 the writer was never linked to the input within 2 s of opening.
 */
#ifndef VANTOREL_VTVC_H
#define VANTOREL_VTVC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vtvc_sink vtvc_sink;

/* Out-codes of vtvc_sink_open. */
enum { VTVC_OPEN_OK = 0, VTVC_OPEN_NO_DEVICE = 1, VTVC_OPEN_NO_INPUT = 2, VTVC_OPEN_NO_WRITER = 3 };

/* Results of vtvc_sink_push. */
enum {
  VTVC_PUSH_QUEUED = 0,
  VTVC_PUSH_DROPPED = 1,
  VTVC_PUSH_UNLINKED = -1,
  VTVC_PUSH_UNFILLED = -2,
  VTVC_PUSH_NEVER_LINKED = -3
};

/* 1 when a camera device with exactly this UID (case-sensitive) is published now, else 0. */
int32_t vtvc_device_present(const char* uid);

/* Opens the device's input for writing `width` x `height` BGRA pictures. `out_code` receives an
 * open code on every return path; a handle comes back only with code 0. */
vtvc_sink* vtvc_sink_open(const char* uid, int32_t width, int32_t height, int32_t* out_code);

/* Queues one picture: `height` rows of `width` x 4 bytes, `stride` bytes apart. Never blocks. */
int32_t vtvc_sink_push(vtvc_sink* sink, const uint8_t* src, size_t stride);

/* Stops writing and frees the handle. Accepts NULL. */
void vtvc_sink_close(vtvc_sink* sink);

#ifdef __cplusplus
}
#endif

#endif
