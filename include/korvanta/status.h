/* Korvanta status codes of the newer entry points. */
#ifndef KORVANTA_STATUS_H
#define KORVANTA_STATUS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum KorvantaStatus {
  KORVANTA_STATUS_OK = 0,
  KORVANTA_STATUS_INVALID_ARGUMENT = 1, /* a null pointer, a window outside the image, a bad setting */
  KORVANTA_STATUS_NOT_COMPRESSED = 2,   /* not a compressed file or memory stream */
  KORVANTA_STATUS_DAMAGED = 3,          /* the data contradict themselves or end early */
  KORVANTA_STATUS_IO_ERROR = 4,         /* the source or target could not be read or written */
  KORVANTA_STATUS_OUT_OF_MEMORY = 5,
  KORVANTA_STATUS_UNSUPPORTED = 6,      /* a valid image this build cannot handle */
  KORVANTA_STATUS_TARGET_UNREACHABLE = 7, /* a rate-control target no coding can meet */
  KORVANTA_STATUS_BUFFER_TOO_SMALL = 8    /* the caller's destination cannot hold the result */
} KorvantaStatus;

/* A short English description of a status ("damaged data", ...); never NULL. */
const char* KorvantaStatusText(KorvantaStatus status);

#ifdef __cplusplus
}
#endif

#endif
