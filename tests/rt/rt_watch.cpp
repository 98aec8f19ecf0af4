/* The counters behind rt_watch.h. The C heap is replaced by forwarding definitions (or,
 * in a sanitizer build, watched through the sanitizer's allocation hooks); Pd's own
 * functions are reached through the linker's --wrap, so a call from the object goes to
 * __wrap_getbytes and is counted before the stand-in's getbytes runs. Console lines
 * (post, pd_error) are counted as the lines the stand-in recorded during the block. */
#include "rt_watch.h"
#include "pd_host.h"

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Indexes both counts and NAMES, so the two lists must keep the same order and CALL_COUNT must
// stay last, as it sizes both arrays. A kind added here without a name leaves a null pointer at
// the end of NAMES, which report() would turn into a std::string.
enum Call
{
    MALLOC,
    CALLOC,
    REALLOC,
    FREE,
    MEMALIGN,
    MUTEX,
    RWLOCK,
    SPIN,
    SEM,
    COND,
    RAND,
    TIME,
    GETBYTES,
    FREEBYTES,
    LINE,
    GENSYM,
    FINDBYCLASS,
    GETFLOATWORDS,
    USEDINDSP,
    GETSR,
    DSP_ADD,
    OUTLET_NEW,
    PD_NEW,
    PD_FREE,
    CALL_COUNT
};
const char *const NAMES[CALL_COUNT] = {"malloc", "calloc", "realloc", "free", "memalign",
    "pthread_mutex_lock", "pthread_rwlock", "pthread_spin_lock", "sem_wait", "pthread_cond_wait",
    "rand", "time", "getbytes", "freebytes", "console line", "gensym", "pd_findbyclass",
    "garray_getfloatwords", "garray_usedindsp", "sys_getsr", "dsp_add", "outlet_new", "pd_new",
    "pd_free"};

// One switch for the whole process: while a block runs, a call from another thread is counted too.
std::atomic<bool> watching{false};
size_t lines_before = 0;
std::atomic<long> counts[CALL_COUNT];

// Runs inside malloc and the lock functions themselves, so it must neither allocate nor lock; a
// relaxed atomic add does neither.
inline void count(Call c)
{
    if (watching.load(std::memory_order_relaxed))
        counts[c].fetch_add(1, std::memory_order_relaxed);
}

/* the next definition of a libc function, for the ones this file replaces */
template <typename F>
F next(const char *name)
{
    // RTLD_NEXT starts the search after the object holding this code. A plain lookup could return
    // the replacement itself, which would then call itself without end.
    return (F)dlsym(RTLD_NEXT, name);
}
}  // namespace

namespace rt {
void watch_begin()
{
    // Taken before counting starts, so that reading the console adds nothing to the block's
    // counts.
    lines_before = host::console().size();
    watching = true;
}
void watch_end()
{
    // Goes off first, which is why the lines below add to counts[LINE] directly: count() would
    // ignore them by now.
    watching = false;
    const size_t n = host::console().size();
    // Five lines before and seven after add 2. If the console was cleared during the block, say
    // from five to two, the unsigned difference would wrap to a huge number, so nothing is added.
    if (n > lines_before)  // post and pd_error, whatever the format
        counts[LINE] += (long)(n - lines_before);
}
void install()
{
    host::watch_blocks(watch_begin, watch_end);
}
void uninstall()
{
    host::watch_blocks(nullptr, nullptr);
}
// Call it after watch_end(), since console lines join the counts only there.
long forbidden()
{
    long n = 0;
    for (auto &c : counts)
        n += c.load();
    return n;
}
// Lists the kinds with a nonzero count in enum order. Building the string allocates, so calling it
// while counting is on would change the counts it reads.
std::string report()
{
    std::string s;
    for (int i = 0; i < CALL_COUNT; i++)
        if (long n = counts[i].load())
            s += (s.empty() ? "" : ", ") + std::string(NAMES[i]) + " " + std::to_string(n);
    return s.empty() ? "nothing" : s;
}
void reset()
{
    for (auto &c : counts)
        c = 0;
}
}  // namespace rt

/* ---- the C heap ---- */

#ifdef MOTLET_RT_SANITIZER
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
    void (*)(const volatile void *));
namespace {
// The hook isn't told which function allocated, so in a sanitizer build calloc, realloc and
// aligned requests all show up as "malloc".
void on_malloc(const volatile void *, size_t)
{
    count(MALLOC);
}
void on_free(const volatile void *p)
{
    if (p)
        count(FREE);
}
// The constant exists for its initializer, which installs the hooks during static initialization.
const int hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace
#else
extern "C" {
// glibc's own entry points, linked directly instead of found with next(): dlsym may itself
// allocate, which would re-enter malloc before its pointer was known.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *__libc_memalign(size_t, size_t);

void *malloc(size_t n)
{
    count(MALLOC);
    return __libc_malloc(n);
}
void *calloc(size_t k, size_t n)
{
    count(CALLOC);
    return __libc_calloc(k, n);
}
void *realloc(void *p, size_t n)
{
    count(REALLOC);
    return __libc_realloc(p, n);
}
void free(void *p)
{
    // Freeing null does no heap work, so it isn't counted, though the call is still passed on.
    if (p)
        count(FREE);
    __libc_free(p);
}
void *memalign(size_t a, size_t n)
{
    count(MEMALIGN);
    return __libc_memalign(a, n);
}
void *aligned_alloc(size_t a, size_t n)
{
    count(MEMALIGN);
    return __libc_memalign(a, n);
}
int posix_memalign(void **p, size_t a, size_t n)
{
    count(MEMALIGN);
    *p = __libc_memalign(a, n);
    return *p ? 0 : 12;  // ENOMEM
}
}  // extern "C"
#endif

/* ---- locks, the random generator and the clock ---- */

extern "C" {
// The pattern for this section: count, then forward through a pointer looked up on the first call
// and kept. C++ guards the initialization of a local static, so threads racing on that first call
// are fine.
int pthread_mutex_lock(pthread_mutex_t *m)
{
    count(MUTEX);
    static auto f = next<int (*)(pthread_mutex_t *)>("pthread_mutex_lock");
    return f(m);
}
// Counted before the attempt, so a try that finds the mutex taken counts as well.
int pthread_mutex_trylock(pthread_mutex_t *m)
{
    count(MUTEX);
    static auto f = next<int (*)(pthread_mutex_t *)>("pthread_mutex_trylock");
    return f(m);
}
// Shares its counter with the write lock: one read and two write locks report as "pthread_rwlock
// 3".
int pthread_rwlock_rdlock(pthread_rwlock_t *l)
{
    count(RWLOCK);
    static auto f = next<int (*)(pthread_rwlock_t *)>("pthread_rwlock_rdlock");
    return f(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t *l)
{
    count(RWLOCK);
    static auto f = next<int (*)(pthread_rwlock_t *)>("pthread_rwlock_wrlock");
    return f(l);
}
int pthread_spin_lock(pthread_spinlock_t *l)
{
    count(SPIN);
    static auto f = next<int (*)(pthread_spinlock_t *)>("pthread_spin_lock");
    return f(l);
}
int sem_wait(sem_t *s)
{
    count(SEM);
    static auto f = next<int (*)(sem_t *)>("sem_wait");
    return f(s);
}
int pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m)
{
    count(COND);
    static auto f = next<int (*)(pthread_cond_t *, pthread_mutex_t *)>("pthread_cond_wait");
    return f(c, m);
}
/* rand takes the C library's lock */
int rand(void)
{
    count(RAND);
    static auto f = next<int (*)(void)>("rand");
    return f();
}
void srand(unsigned s)
{
    count(RAND);
    static auto f = next<void (*)(unsigned)>("srand");
    f(s);
}
time_t time(time_t *t)
{
    count(TIME);
    static auto f = next<time_t (*)(time_t *)>("time");
    return f(t);
}
}  // extern "C"

/* ---- Pd's functions, through --wrap ---- */

extern "C" {
// With --wrap, the linker resolves each __real_ name to the original function. Another wrapped
// function needs its own linker option besides a Call entry, a name and a __wrap_ definition.
void *__real_getbytes(size_t);
void __real_freebytes(void *, size_t);
t_symbol *__real_gensym(const char *);
t_pd *__real_pd_findbyclass(t_symbol *, const t_class *);
int __real_garray_getfloatwords(t_garray *, int *, t_word **);
void __real_garray_usedindsp(t_garray *);
t_float __real_sys_getsr(void);
t_outlet *__real_outlet_new(t_object *, t_symbol *);
t_pd *__real_pd_new(t_class *);
void __real_pd_free(t_pd *);

// Counting stays on while the real function runs, so any heap call made inside it is counted under
// its own kind too.
void *__wrap_getbytes(size_t n)
{
    count(GETBYTES);
    return __real_getbytes(n);
}
void __wrap_freebytes(void *p, size_t n)
{
    count(FREEBYTES);
    __real_freebytes(p, n);
}
t_symbol *__wrap_gensym(const char *s)
{
    count(GENSYM);
    return __real_gensym(s);
}
t_pd *__wrap_pd_findbyclass(t_symbol *s, const t_class *c)
{
    count(FINDBYCLASS);
    return __real_pd_findbyclass(s, c);
}
int __wrap_garray_getfloatwords(t_garray *a, int *n, t_word **v)
{
    count(GETFLOATWORDS);
    return __real_garray_getfloatwords(a, n, v);
}
void __wrap_garray_usedindsp(t_garray *a)
{
    count(USEDINDSP);
    __real_garray_usedindsp(a);
}
t_float __wrap_sys_getsr(void)
{
    count(GETSR);
    return __real_sys_getsr();
}
t_outlet *__wrap_outlet_new(t_object *o, t_symbol *s)
{
    count(OUTLET_NEW);
    return __real_outlet_new(o, s);
}
t_pd *__wrap_pd_new(t_class *c)
{
    count(PD_NEW);
    return __real_pd_new(c);
}
void __wrap_pd_free(t_pd *x)
{
    count(PD_FREE);
    __real_pd_free(x);
}
// Counts only inside a block, so building the DSP chain between blocks adds nothing.
void __wrap_dsp_add(t_perfroutine f, int n, ...)
{
    count(DSP_ADD);
    /* the object always hands five arguments */
    va_list ap;
    // A variable argument list can't be handed on to another variadic function, so the values are
    // read into an array and passed again one by one. Since n goes on unchanged, it must match the
    // five passed.
    va_start(ap, n);
    t_int a[5];
    for (int i = 0; i < n && i < 5; i++)
        a[i] = va_arg(ap, t_int);
    va_end(ap);
    // Declared here, it still gets C linkage from the enclosing extern "C" block.
    void __real_dsp_add(t_perfroutine, int, ...);
    __real_dsp_add(f, n, a[0], a[1], a[2], a[3], a[4]);
}
}  // extern "C"
