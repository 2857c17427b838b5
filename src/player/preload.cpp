// Movie preloading and frame fetch (placeholder).
#include "vimbrel.h"

int single_frame = 0, use_XMS_flag = 0;
uint32_t FLC_header_size = 128, XMS_Play_Offset = 0;
int load_EMS_pages(int) { return 0; }
int load_XMS_pages(int) { return 0; }
int load_movie_frame(int) { return 0; }
