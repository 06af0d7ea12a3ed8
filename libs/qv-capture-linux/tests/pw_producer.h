/* A PipeWire test producer: an OUTPUT video stream that drives itself at
   about 60 buffers a second, with a chosen format, size, stride, chunk size
   and cursor metadata. C, because SPA's pod macros need compound literals. */
#ifndef KORVANE_PW_PRODUCER_H
#define KORVANE_PW_PRODUCER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct korvane_producer;

/* Connects to the PipeWire of $XDG_RUNTIME_DIR; NULL on failure. `stride` 0
   means packed rows. Waits until the node exists. */
struct korvane_producer* korvane_producer_new(uint32_t spa_format, uint32_t width, uint32_t height, uint32_t stride,
                                              uint32_t offset);
uint32_t korvane_producer_node_id(struct korvane_producer* p);
/* The bytes of every following buffer (stride * height bytes), and the chunk
   size written (the frame's size plus `size_adjust`). */
void korvane_producer_set_frame(struct korvane_producer* p, const uint8_t* data, size_t len, int32_t size_adjust);
/* Cursor metadata of every following buffer; `enabled` 0 writes none. */
void korvane_producer_set_cursor(struct korvane_producer* p, int enabled, uint32_t id, int32_t x, int32_t y);
/* Buffers sent so far. */
uint64_t korvane_producer_sent(struct korvane_producer* p);
void korvane_producer_free(struct korvane_producer* p);

#ifdef __cplusplus
}
#endif

#endif
