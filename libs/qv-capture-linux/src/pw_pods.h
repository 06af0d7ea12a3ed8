/* SPA pod building and parsing, kept in C: SPA's builder macros rely on
   compound literals, which C++ does not have. */
#ifndef KORVANE_PW_PODS_H
#define KORVANE_PW_PODS_H

#include <stdint.h>

#include <spa/pod/builder.h>
#include <spa/pod/pod.h>

#ifdef __cplusplus
extern "C" {
#endif

/* EnumFormat: raw video, RGBA (default), RGBx, BGRA, BGRx; size 1920x1080 in
   1x1..8192x8192; framerate 60/1 in 0/1..240/1. NULL when the buffer is too small. */
const struct spa_pod* korvane_build_format_pod(struct spa_pod_builder* b);
/* Meta Cursor with a size range (64x64 bitmap default, 1x1..1024x1024). */
const struct spa_pod* korvane_build_cursor_meta_pod(struct spa_pod_builder* b);

/* Parses a Format param as raw video: 0 on success. */
int korvane_parse_video_format(const struct spa_pod* param, uint32_t* format, uint32_t* width, uint32_t* height);

#ifdef __cplusplus
}
#endif

#endif
