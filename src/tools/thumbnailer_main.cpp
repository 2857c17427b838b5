// vimbrel-thumbnailer: a picture of a movie or picture file for desktop file
// managers (README: Thumbnails).
#include "thumbnail.h"

int main(int argc, char** argv) { return tools::thumbnailer_main(argc, argv); }
