/* zubo: the library's version, and the mark of what it exports.
 *
 * The version numbers here are the project's one source of them: the build
 * reads them from this file, so the header a program compiles against and
 * the library it loads cannot disagree.  ZUBO_VERSION_MAJOR is also the
 * number in the shared library's name (libzubo.so.1): it changes only when
 * a program built against the old header would no longer work with the new
 * library.
 *
 * Everything the shared library offers carries ZUBO_API; everything else in
 * the library is hidden from the programs that load it, so that internal
 * names can change freely between releases.
 */
#ifndef ZUBO_VERSION_H
#define ZUBO_VERSION_H

#define ZUBO_VERSION_MAJOR 1
#define ZUBO_VERSION_MINOR 0
#define ZUBO_VERSION_PATCH 0

#define ZUBO_VERSION_NUMBER (ZUBO_VERSION_MAJOR * 10000 + ZUBO_VERSION_MINOR * 100 + ZUBO_VERSION_PATCH)
#define ZUBO_VERSION_STRINGIFY_(x) #x
#define ZUBO_VERSION_STRINGIFY(x) ZUBO_VERSION_STRINGIFY_(x)
#define ZUBO_VERSION_STRING                                                                                   \
  ZUBO_VERSION_STRINGIFY(ZUBO_VERSION_MAJOR) "." ZUBO_VERSION_STRINGIFY(ZUBO_VERSION_MINOR) "." ZUBO_VERSION_STRINGIFY( \
      ZUBO_VERSION_PATCH)

#ifndef ZUBO_API
#if defined(__GNUC__)
#define ZUBO_API __attribute__((visibility("default")))
#else
#define ZUBO_API
#endif
#endif

#endif /* ZUBO_VERSION_H */
