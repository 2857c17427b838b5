// Movies: the FLI/FLC and RUX frame loaders, decoders and playback loops, and
// the planar double-buffered layout. The players, as the driver calls them.
#pragma once

int ShowFLI(char* nam, char* pbuf);
int ShowFLC(char* nam, char* pbuf);
int ShowRUX(char* nam, char* pbuf);
