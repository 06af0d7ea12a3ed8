#include "pw_pods.h"

#include <spa/buffer/meta.h>
#include <spa/param/param.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#define KORVANE_CURSOR_META_SIZE(w, h) \
  ((int32_t)(sizeof(struct spa_meta_cursor) + sizeof(struct spa_meta_bitmap) + (w) * (h) * 4))

const struct spa_pod* korvane_build_format_pod(struct spa_pod_builder* b) {
  struct spa_rectangle def_size = SPA_RECTANGLE(1920, 1080);
  struct spa_rectangle min_size = SPA_RECTANGLE(1, 1);
  struct spa_rectangle max_size = SPA_RECTANGLE(8192, 8192);
  struct spa_fraction def_rate = SPA_FRACTION(60, 1);
  struct spa_fraction min_rate = SPA_FRACTION(0, 1);
  struct spa_fraction max_rate = SPA_FRACTION(240, 1);
  return (const struct spa_pod*)spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
      SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_RGBx,
                             SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_BGRx),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def_size, &min_size, &max_size),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&def_rate, &min_rate, &max_rate));
}

const struct spa_pod* korvane_build_cursor_meta_pod(struct spa_pod_builder* b) {
  /* A range rather than one fixed size: compositors (mutter) send no cursor
     metadata at all when the offered size does not fit their bitmap. */
  return (const struct spa_pod*)spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
      SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
      SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(KORVANE_CURSOR_META_SIZE(64, 64), KORVANE_CURSOR_META_SIZE(1, 1),
                               KORVANE_CURSOR_META_SIZE(1024, 1024)));
}

int korvane_parse_video_format(const struct spa_pod* param, uint32_t* format, uint32_t* width, uint32_t* height) {
  struct spa_video_info_raw info;
  uint32_t media_type = 0, media_subtype = 0;
  if (spa_format_parse(param, &media_type, &media_subtype) < 0) return -1;
  if (media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) return -1;
  spa_zero(info);
  if (spa_format_video_raw_parse(param, &info) < 0) return -1;
  *format = info.format;
  *width = info.size.width;
  *height = info.size.height;
  return 0;
}
