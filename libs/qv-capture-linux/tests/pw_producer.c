#include "pw_producer.h"

#include <stdlib.h>
#include <string.h>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#define CURSOR_META_SIZE(w, h) \
  ((int32_t)(sizeof(struct spa_meta_cursor) + sizeof(struct spa_meta_bitmap) + (w) * (h) * 4))

struct korvane_producer {
  struct pw_thread_loop* loop;
  struct pw_context* context;
  struct pw_core* core;
  struct pw_stream* stream;
  struct spa_hook listener;
  struct spa_source* timer;
  uint32_t format, width, height, stride, offset;
  uint8_t* frame;
  size_t frame_len;
  int32_t size_adjust;
  int cursor_enabled;
  uint32_t cursor_id;
  int32_t cursor_x, cursor_y;
  uint64_t sent;
  int streaming;
};

static void on_process(void* data) {
  struct korvane_producer* p = data;
  struct pw_buffer* b = pw_stream_dequeue_buffer(p->stream);
  if (b == NULL) return;
  struct spa_buffer* buf = b->buffer;
  struct spa_data* d = &buf->datas[0];
  if (d->data != NULL && p->frame != NULL) {
    size_t n = p->frame_len;
    if (p->offset + n > d->maxsize) n = d->maxsize > p->offset ? d->maxsize - p->offset : 0;
    memcpy((uint8_t*)d->data + p->offset, p->frame, n);
    d->chunk->offset = p->offset;
    d->chunk->stride = (int32_t)(p->stride ? p->stride : p->width * 4);
    d->chunk->size = (uint32_t)((int64_t)p->frame_len + p->size_adjust);
    d->chunk->flags = 0;
  }
  struct spa_meta_cursor* mc = spa_buffer_find_meta_data(buf, SPA_META_Cursor, sizeof(*mc));
  if (mc != NULL) {
    if (p->cursor_enabled) {
      mc->id = p->cursor_id;
      mc->flags = 0;
      mc->position.x = p->cursor_x;
      mc->position.y = p->cursor_y;
      mc->hotspot.x = 0;
      mc->hotspot.y = 0;
      mc->bitmap_offset = 0;
    } else {
      /* No metadata for this buffer: an id of 0 and the block left out. */
      mc->id = 0;
    }
  }
  pw_stream_queue_buffer(p->stream, b);
  p->sent++;
}

static void on_param_changed(void* data, uint32_t id, const struct spa_pod* param) {
  struct korvane_producer* p = data;
  if (id != SPA_PARAM_Format || param == NULL) return;
  uint8_t buffer[1024];
  struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  uint32_t stride = p->stride ? p->stride : p->width * 4;
  const struct spa_pod* params[2];
  params[0] = spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
      SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * p->height + p->offset + 64),
      SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)));
  params[1] = spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                         SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
                                         SPA_POD_Int(CURSOR_META_SIZE(64, 64)));
  pw_stream_update_params(p->stream, params, 2);
}

static void on_state_changed(void* data, enum pw_stream_state old, enum pw_stream_state state, const char* error) {
  struct korvane_producer* p = data;
  (void)old;
  (void)error;
  p->streaming = state == PW_STREAM_STATE_STREAMING;
  pw_thread_loop_signal(p->loop, false);
}

static const struct pw_stream_events kEvents = {
    PW_VERSION_STREAM_EVENTS,
    .state_changed = on_state_changed,
    .param_changed = on_param_changed,
    .process = on_process,
};

static void on_timer(void* data, uint64_t expirations) {
  struct korvane_producer* p = data;
  (void)expirations;
  if (p->streaming) pw_stream_trigger_process(p->stream);
}

struct korvane_producer* korvane_producer_new(uint32_t spa_format, uint32_t width, uint32_t height, uint32_t stride,
                                              uint32_t offset) {
  pw_init(NULL, NULL);
  struct korvane_producer* p = calloc(1, sizeof(*p));
  p->format = spa_format;
  p->width = width;
  p->height = height;
  p->stride = stride;
  p->offset = offset;
  p->loop = pw_thread_loop_new("korvane-producer", NULL);
  p->context = pw_context_new(pw_thread_loop_get_loop(p->loop), NULL, 0);
  pw_thread_loop_lock(p->loop);
  if (pw_thread_loop_start(p->loop) < 0) goto fail;
  p->core = pw_context_connect(p->context, NULL, 0);
  if (p->core == NULL) goto fail;
  p->stream = pw_stream_new(p->core, "korvane-test-producer",
                            pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                              PW_KEY_MEDIA_CATEGORY, "Source", NULL));
  pw_stream_add_listener(p->stream, &p->listener, &kEvents, p);
  {
    uint8_t buffer[1024];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const struct spa_pod* params[1];
    struct spa_rectangle size = SPA_RECTANGLE(width, height);
    struct spa_fraction rate = SPA_FRACTION(60, 1);
    params[0] = spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
                                           SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                                           SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                                           SPA_POD_Id(spa_format), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
                                           SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate));
    if (pw_stream_connect(p->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS, params, 1) < 0) {
      goto fail;
    }
  }
  p->timer = pw_loop_add_timer(pw_thread_loop_get_loop(p->loop), on_timer, p);
  {
    struct timespec value = {0, 16 * 1000 * 1000}, interval = {0, 16 * 1000 * 1000};
    pw_loop_update_timer(pw_thread_loop_get_loop(p->loop), p->timer, &value, &interval, false);
  }
  for (int i = 0; i < 100 && pw_stream_get_node_id(p->stream) == SPA_ID_INVALID; ++i) {
    pw_thread_loop_timed_wait(p->loop, 1);
  }
  if (pw_stream_get_node_id(p->stream) == SPA_ID_INVALID) goto fail;
  pw_thread_loop_unlock(p->loop);
  return p;
fail:
  pw_thread_loop_unlock(p->loop);
  korvane_producer_free(p);
  return NULL;
}

uint32_t korvane_producer_node_id(struct korvane_producer* p) {
  pw_thread_loop_lock(p->loop);
  uint32_t id = pw_stream_get_node_id(p->stream);
  pw_thread_loop_unlock(p->loop);
  return id;
}

void korvane_producer_set_frame(struct korvane_producer* p, const uint8_t* data, size_t len, int32_t size_adjust) {
  pw_thread_loop_lock(p->loop);
  free(p->frame);
  p->frame = malloc(len);
  memcpy(p->frame, data, len);
  p->frame_len = len;
  p->size_adjust = size_adjust;
  pw_thread_loop_unlock(p->loop);
}

void korvane_producer_set_cursor(struct korvane_producer* p, int enabled, uint32_t id, int32_t x, int32_t y) {
  pw_thread_loop_lock(p->loop);
  p->cursor_enabled = enabled;
  p->cursor_id = id;
  p->cursor_x = x;
  p->cursor_y = y;
  pw_thread_loop_unlock(p->loop);
}

uint64_t korvane_producer_sent(struct korvane_producer* p) {
  pw_thread_loop_lock(p->loop);
  uint64_t n = p->sent;
  pw_thread_loop_unlock(p->loop);
  return n;
}

void korvane_producer_free(struct korvane_producer* p) {
  if (p == NULL) return;
  if (p->loop) pw_thread_loop_stop(p->loop);
  if (p->timer) pw_loop_destroy_source(pw_thread_loop_get_loop(p->loop), p->timer);
  if (p->stream) pw_stream_destroy(p->stream);
  if (p->core) pw_core_disconnect(p->core);
  if (p->context) pw_context_destroy(p->context);
  if (p->loop) pw_thread_loop_destroy(p->loop);
  free(p->frame);
  free(p);
}
