/* Pictures compiled into launch. */
#pragma once

extern const unsigned char img_bg_png[];   /* background, 520 x 315 */
extern const unsigned int img_bg_png_len;
extern const unsigned char img_icon_png[]; /* default icon */
extern const unsigned int img_icon_png_len;
extern const unsigned char img_bg1_png[];  /* second background, not shown */
extern const unsigned int img_bg1_png_len;
