/*
 * zovnls - user-interface texts in the chosen language.
 *
 * A language text file is one JSON object whose members map a text key to
 * its UTF-8 text. Loading replaces the texts of an earlier load as a whole.
 * Every function may be called from any thread.
 */
#ifndef ZOVNLS_H
#define ZOVNLS_H

#if defined(__GNUC__)
#define ZOV_NLS_API __attribute__((visibility("default")))
#else
#define ZOV_NLS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Prepares the library. Nonzero: ready. May be called more than once. */
ZOV_NLS_API int nls_startup(void);

/* Loads the texts of `path` for the language named `lang` ("CHS", "EN").
 * Nonzero when the file was read; 0 (earlier texts kept) when the path is
 * empty or the file is not one JSON object. Members whose value is not a
 * text are skipped. */
ZOV_NLS_API int nls_load_lang(const char *path, const char *lang);

/* Fills buf with the loaded text of `key`, or with `def` when there is none
 * (a NULL def counts as ""). The text is cut to fit size - 1 bytes on a
 * character boundary and always terminated. Returns the length written, or
 * -1 when buf is NULL or size is below 1. */
ZOV_NLS_API int nls_get_local_value_def(const char *key, const char *def, char *buf, int size);

#ifdef __cplusplus
}
#endif

#endif
