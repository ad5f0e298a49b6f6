/* Korvanta library version: the one place it is set (the build reads it from here). */
#ifndef KORVANTA_VERSION_H
#define KORVANTA_VERSION_H

#define KORVANTA_VERSION "1.0.0"

#endif
