/* motlet~ linked into a host: libpd apps, plugdata-style multi-instance builds, Pd in the
 * browser. Link libmotlet.a (built with -DMOTLET_STATIC=ON, see the README) and call the
 * setup once after Pd itself is set up (libpd_init), as for any library compiled in; a
 * second call does nothing. These two routines are the only ones for hosts: every other
 * name the sources define is a C name of the class (motlet_...), which Pd reaches through
 * the class, or a C++ name inside namespace motlet, so a host that compiles the sources
 * beside other libraries meets no name of another library's. */
#ifndef MOTLET_TILDE_H
#define MOTLET_TILDE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the [motlet~] class with Pd, for every Pd instance of the process. */
void motlet_tilde_setup(void);

/* The build of the mixing loop: 0 the best this processor runs (the default), 1 the
   baseline build, 2 the AVX2 build, 3 the AVX-512 build (x86-64); a build the processor
   can't run is not chosen. Returns the one in force. For comparisons
   and benchmarks: a host need not call it. */
int motlet_perform_select(int path);

#ifdef __cplusplus
}
#endif

#endif
