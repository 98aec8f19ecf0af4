/* The stand-in's side of the host interface: what m_pd.h declares and the object uses,
 * written from what the object needs. Records come from calloc, console lines are kept
 * with their kind, and arrays live in a name table. */
#include "pd_host.h"

#include "g_canvas.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unordered_map>

namespace host {
/* Pd's dispatch of a typed message (typedmess), by the class of the object. */
bool dispatch_typed(t_pd *x, const std::string &selector, int argc, t_atom *argv);
}  // namespace host

struct _class
{
    t_symbol *name;
    t_newmethod maker;
    t_method freer;
    size_t size;
    int signal_onset;
    int flags = 0;
    std::vector<t_atomtype> creator_types;
    struct Method
    {
        t_symbol *sel;
        t_method fn;
        std::vector<t_atomtype> types;
    };
    std::vector<Method> methods;
};

/* An array: its points, and Pd's record of them (t_array) with the stub that safe
   pointers hold. Pd marks the stub when it frees the array and frees it with the last
   pointer that held it (gstub_cutoff, gpointer_unset). */
struct _garray
{
    t_pd pd;  // first, as in every Pd object
    std::vector<t_word> words;
    bool plain = true;
    int used = 0;
    int redraws = 0;
    t_array record{};
    t_gstub *stub = nullptr;
    ~_garray();  // marks the stub, and frees it unless a pointer holds it (gstub_cutoff)
};

namespace {
int stubs_alive = 0;    // stubs made and not yet freed
int freed_redraws = 0;  // garray_redraw calls for an array already freed

/* The points have moved or changed in number: Pd's record follows them, as array_resize
   does (a new validity count, so that a pointer taken before no longer checks). */
void note_points(t_garray &a)
{
    static int valid = 0;
    a.record.a_n = (int)a.words.size();
    a.record.a_elemsize = (int)sizeof(t_word);
    a.record.a_vec = (char *)a.words.data();
    a.record.a_valid = ++valid;
    if (!a.stub)
    {
        a.stub = new t_gstub{};
        a.stub->gs_un.gs_array = &a.record;
        a.stub->gs_which = GP_ARRAY;
        a.record.a_stub = a.stub;
        stubs_alive++;
    }
}

void drop_stub(t_gstub *gs)
{
    delete gs;
    stubs_alive--;
}
}  // namespace

_garray::~_garray()
{
    if (!stub)
        return;
    stub->gs_which = GP_NONE;
    if (stub->gs_refcount == 0)
        drop_stub(stub);
}

struct _outlet
{
    t_object *owner;
};

/* A signal inlet beside the main one, with the float it takes while nothing is connected. */
struct _inlet
{
    t_object *owner;
    t_float value;
};

/* A clock: its owner, its routine, and whether it is set. Pd runs set clocks from its
   scheduler between audio ticks; block() runs them right after each block. */
struct _clock
{
    void *owner;
    t_method fn;
    bool set;
    double due;  // logical time it runs at, in Pd's units
};

namespace {
std::vector<host::Line> lines;
struct Symbol
{
    t_symbol sym;
    std::string name;
};
std::unordered_map<std::string, std::unique_ptr<Symbol>> symbols;
std::vector<std::unique_ptr<t_class>> classes;
std::map<std::string, std::unique_ptr<t_garray>> arrays;
std::map<t_motlet *, host::Chain> chains;
std::map<void *, size_t> allocations;
std::vector<std::unique_ptr<t_outlet>> outlets;
std::vector<std::unique_ptr<t_inlet>> inlets;
t_class *loaded = nullptr;
t_class array_class;
float samplerate = 44100;
int getbytes_countdown = 0;
bool sizes_matched = true;
host::Chain *building = nullptr;
std::vector<host::Line> setup_lines;
std::vector<host::Freed> freed_blocks;
std::vector<t_clock *> clocks;  // every clock not yet freed, in creation order
bool clocks_held = false;
/* Pd's record for a name bound by several objects, as m_pd.c lays it out. */
struct bindelem
{
    t_pd *e_who;
    bindelem *e_next;
};
struct bindlist
{
    t_pd b_pd;
    bindelem *b_list;
};
t_class bindlist_class_record;
t_class receiver_class;
std::map<std::string, std::vector<std::unique_ptr<t_pd>>> receivers;
/* Pd's logical clock, in its units (32 * 441 a millisecond): the time of the last
   scheduler tick and the time now, which a test moves within the tick as Pd does when
   it runs a clock. A block of more than 64 samples takes several ticks, one of fewer
   shares a tick with others. */
constexpr double TIMEUNITPERMSEC = 32.0 * 441.0;
double systime = 0;
double ticktime = 0;
int tick_samples_left = 0;  // samples of the current tick not yet computed
t_class listener_class;
std::map<std::string, std::vector<std::unique_ptr<t_pd>>> listeners;
std::map<const t_pd *, std::string> listener_names;
std::map<std::string, std::vector<std::vector<float>>> heard;
void (*block_begin)() = nullptr;
void (*block_end)() = nullptr;

void record(const char *kind, const void *object, const char *fmt, va_list ap)
{
    char buf[2048];
    vsnprintf(buf, sizeof buf, fmt, ap);
    lines.push_back({kind, buf, object, fmt});
}
}  // namespace

/* ---- the host functions ---- */

/* m_pd.h gives the first argument type as an enum before the "...", and Pd itself starts
   its argument list from it; clang warns about that promotion. */
#ifdef __clang__
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {
t_class *garray_class = &array_class;

t_symbol *gensym(const char *s)
{
    auto &slot = symbols[s];
    if (!slot)
    {
        slot.reset(new Symbol{t_symbol{}, s});
        slot->sym.s_name = slot->name.c_str();
    }
    return &slot->sym;
}

void post(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    record("post", nullptr, fmt, ap);
    va_end(ap);
}

void pd_error(const void *object, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    record("error", object, fmt, ap);
    va_end(ap);
}

void *getbytes(size_t nbytes)
{
    if (getbytes_countdown > 0 && --getbytes_countdown == 0)
        return nullptr;
    void *p = calloc(nbytes ? nbytes : 1, 1);
    allocations[p] = nbytes;
    return p;
}

void freebytes(void *p, size_t nbytes)
{
    freed_blocks.push_back({p, nbytes});
    auto it = allocations.find(p);
    if (it == allocations.end() || it->second != nbytes)
        sizes_matched = false;
    if (it != allocations.end())
        allocations.erase(it);
    free(p);
}

/* In a double-precision build m_pd.h renames class_new to class_new64: this one definition
   is then that one, the routine such a module calls. */
t_class *class_new(t_symbol *name, t_newmethod maker, t_method freer, size_t size, int flags,
    t_atomtype arg1, ...)
{
    va_list ap;
    va_start(ap, arg1);
    classes.emplace_back(new _class());
    t_class *c = classes.back().get();
    c->name = name;
    c->maker = maker;
    c->freer = freer;
    c->size = size;
    c->signal_onset = -1;
    c->flags = flags;
    for (int t = arg1; t != A_NULL; t = va_arg(ap, int))
        c->creator_types.push_back((t_atomtype)t);
    va_end(ap);
    if (maker || !loaded)
        loaded = c;  // the object's class: a class with no creator makes no box
    return c;
}

void class_domainsignalin(t_class *c, int onset)
{
    c->signal_onset = onset;
}

void class_addmethod(t_class *c, t_method fn, t_symbol *sel, t_atomtype arg1, ...)
{
    _class::Method m{sel, fn, {}};
    va_list ap;
    va_start(ap, arg1);
    for (int t = arg1; t != A_NULL; t = va_arg(ap, int))
        m.types.push_back((t_atomtype)t);
    va_end(ap);
    c->methods.push_back(m);
}

t_pd *pd_new(t_class *c)
{
    t_pd *x = (t_pd *)calloc(1, c->size);
    *x = c;
    return x;
}

void pd_free(t_pd *x)
{
    t_class *c = *x;
    if (c->freer)
        ((void (*)(t_pd *))c->freer)(x);
    chains.erase((t_motlet *)x);
    for (auto it = outlets.begin(); it != outlets.end();)  // outlets go with their object
        it = (*it)->owner == (t_object *)x ? outlets.erase(it) : it + 1;
    for (auto it = inlets.begin(); it != inlets.end();)  // and so do inlets
        it = (*it)->owner == (t_object *)x ? inlets.erase(it) : it + 1;
    free(x);
}

t_outlet *outlet_new(t_object *owner, t_symbol *)
{
    outlets.emplace_back(new _outlet{owner});
    return outlets.back().get();
}

t_inlet *signalinlet_new(t_object *owner, t_float f)
{
    inlets.emplace_back(new _inlet{owner, f});
    return inlets.back().get();
}

t_float sys_getsr(void)
{
    return samplerate;
}

t_float atom_getfloatarg(int which, int argc, const t_atom *argv)
{
    if (which < 0 || which >= argc || argv[which].a_type != A_FLOAT)
        return 0;
    return argv[which].a_w.w_float;
}

t_symbol *atom_getsymbolarg(int which, int argc, const t_atom *argv)
{
    if (which < 0 || which >= argc || argv[which].a_type != A_SYMBOL)
        return gensym("");
    return argv[which].a_w.w_symbol;
}

/* As Pd does it: the thing bound to the name, or the last of that class in its list. */
t_pd *pd_findbyclass(t_symbol *s, const t_class *c)
{
    if (!s->s_thing)
        return nullptr;
    if (*s->s_thing == c)
        return s->s_thing;
    t_pd *found = nullptr;
    if (*s->s_thing == &bindlist_class_record)
        for (bindelem *e = ((bindlist *)s->s_thing)->b_list; e; e = e->e_next)
            if (*e->e_who == c)
            {
                if (found)
                    post("warning: %s: multiply defined", s->s_name);
                found = e->e_who;
            }
    return found;
}

/* Pd's binding, list and all (m_pd.c): a second object bound to a name replaces the
   thing by a list holding both, newest first; the list goes when one is left. */
void pd_bind(t_pd *x, t_symbol *s)
{
    if (!s->s_thing)
    {
        s->s_thing = x;
        return;
    }
    if (*s->s_thing == &bindlist_class_record)
    {
        bindlist *b = (bindlist *)s->s_thing;
        b->b_list = new bindelem{x, b->b_list};
        return;
    }
    bindlist *b = new bindlist{&bindlist_class_record, nullptr};
    b->b_list = new bindelem{x, new bindelem{s->s_thing, nullptr}};
    s->s_thing = &b->b_pd;
}

void pd_unbind(t_pd *x, t_symbol *s)
{
    if (s->s_thing == x)
    {
        s->s_thing = nullptr;
        return;
    }
    if (!s->s_thing || *s->s_thing != &bindlist_class_record)
        throw std::logic_error("stand-in: unbinding what is not bound");
    bindlist *b = (bindlist *)s->s_thing;
    for (bindelem **e = &b->b_list; *e; e = &(*e)->e_next)
        if ((*e)->e_who == x)
        {
            bindelem *gone = *e;
            *e = gone->e_next;
            delete gone;
            break;
        }
    if (!b->b_list->e_next)
    {
        s->s_thing = b->b_list->e_who;
        delete b->b_list;
        delete b;
    }
}

t_clock *clock_new(void *owner, t_method fn)
{
    t_clock *c = new _clock{owner, fn, false, 0};
    clocks.push_back(c);
    return c;
}

void clock_delay(t_clock *c, double ms)
{
    c->set = true;
    c->due = systime + (ms > 0 ? ms : 0) * TIMEUNITPERMSEC;
}

double clock_getlogicaltime(void)
{
    return systime;
}

double clock_gettimesince(double prev)
{
    return (systime - prev) / TIMEUNITPERMSEC;
}

t_symbol s_list = {"list", nullptr, nullptr};

/* A list to a [receive]: kept under its name when the thing is a listener, or each
   listener of a bound list; anything else ignores it. */
void pd_list(t_pd *x, t_symbol *, int argc, t_atom *argv)
{
    auto hear = [&](const t_pd *who) {
        auto it = listener_names.find(who);
        if (it == listener_names.end())
            return;
        std::vector<float> v;
        for (int i = 0; i < argc; i++)
            v.push_back(argv[i].a_type == A_FLOAT ? (float)argv[i].a_w.w_float : NAN);
        heard[it->second].push_back(v);
    };
    if (*x == &bindlist_class_record)
        for (bindelem *e = ((bindlist *)x)->b_list; e; e = e->e_next)
            hear(e->e_who);
    else
        hear(x);
}

void clock_unset(t_clock *c)
{
    c->set = false;
}

void clock_free(t_clock *c)
{
    clocks.erase(std::find(clocks.begin(), clocks.end(), c));
    delete c;
}

int garray_getfloatwords(t_garray *a, int *size, t_word **vec)
{
    if (!a->plain)
        return 0;
    *size = (int)a->words.size();
    *vec = a->words.data();
    return 1;
}

t_array *garray_getarray(t_garray *a)
{
    return &a->record;
}

void gpointer_init(t_gpointer *gp)
{
    gp->gp_stub = nullptr;
    gp->gp_valid = 0;
    gp->gp_un.gp_w = nullptr;
}

void gpointer_unset(t_gpointer *gp)
{
    t_gstub *gs = gp->gp_stub;
    if (!gs)
        return;
    gp->gp_stub = nullptr;
    if (--gs->gs_refcount == 0 && gs->gs_which == GP_NONE)
        drop_stub(gs);
}

void gpointer_setarray(t_gpointer *gp, t_array *array, t_word *w)
{
    gpointer_unset(gp);
    gp->gp_stub = array->a_stub;
    gp->gp_valid = array->a_valid;
    gp->gp_un.gp_w = w;
    array->a_stub->gs_refcount++;
}

void garray_usedindsp(t_garray *a)
{
    a->used++;
}

void garray_redraw(t_garray *a)
{
    for (auto &kv : arrays)
        if (kv.second.get() == a)
        {
            a->redraws++;
            return;
        }
    freed_redraws++;  // an array that is no more: counted, never touched
}

void typedmess(t_pd *x, t_symbol *s, int argc, t_atom *argv)
{
    host::dispatch_typed(x, s->s_name, argc, argv);
}

void dsp_add(t_perfroutine f, int n, ...)
{
    host::Chain &c = *building;
    c.routine = f;
    c.args.assign(1, (t_int)f);
    va_list ap;
    va_start(ap, n);
    for (int i = 0; i < n; i++)
        c.args.push_back(va_arg(ap, t_int));
    va_end(ap);
}
}  // extern "C"

/* ---- driving the object ---- */

namespace host {

std::ostream &operator<<(std::ostream &os, const Line &l)
{
    return os << "{" << l.kind << " \"" << l.text << "\" object " << l.object << "}";
}

std::vector<Line> &console()
{
    return lines;
}

void clear_console()
{
    lines.clear();
}

std::vector<std::string> texts()
{
    std::vector<std::string> t;
    for (auto &l : lines)
        t.push_back(l.text);
    return t;
}

std::vector<t_atom> atoms(std::initializer_list<A> list)
{
    std::vector<t_atom> v;
    for (auto &a : list)
        v.push_back(a.a);
    return v;
}

void set_samplerate(float sr)
{
    samplerate = sr;
}

static t_garray &array_named(const std::string &name)
{
    auto &a = arrays[name];
    if (!a)
    {
        a.reset(new _garray());
        a->pd = garray_class;
        pd_bind(&a->pd, gensym(name.c_str()));
    }
    return *a;
}

void set_array(const std::string &name, const std::vector<float> &samples)
{
    t_garray &a = array_named(name);
    a.plain = true;
    a.words.assign(samples.size(), t_word{});
    for (size_t i = 0; i < samples.size(); i++)
        a.words[i].w_float = samples[i];
    note_points(a);
}

void move_array(const std::string &name, const std::vector<float> &samples)
{
    t_garray &a = *arrays.at(name);
    std::vector<t_word> moved(samples.size(), t_word{});
    for (size_t i = 0; i < samples.size(); i++)
        moved[i].w_float = samples[i];
    a.words.swap(moved);  // the old points are freed here, as resizebytes frees them
    note_points(a);
}

int array_stubs()
{
    return stubs_alive;
}

int redraws_of_freed_arrays()
{
    return freed_redraws;
}

void set_bad_template(const std::string &name)
{
    array_named(name).plain = false;
}

void delete_array(const std::string &name)
{
    auto it = arrays.find(name);
    if (it == arrays.end())
        return;
    pd_unbind(&it->second->pd, gensym(name.c_str()));
    arrays.erase(it);
}

void bind_receiver(const std::string &name)
{
    receivers[name].emplace_back(new t_pd(&receiver_class));
    pd_bind(receivers[name].back().get(), gensym(name.c_str()));
}

void unbind_receiver(const std::string &name)
{
    auto &v = receivers.at(name);
    pd_unbind(v.front().get(), gensym(name.c_str()));
    v.erase(v.begin());
}

void listen(const std::string &name)
{
    listeners[name].emplace_back(new t_pd(&listener_class));
    listener_names[listeners[name].back().get()] = name;
    pd_bind(listeners[name].back().get(), gensym(name.c_str()));
}

std::vector<std::vector<float>> lists_heard(const std::string &name)
{
    std::vector<std::vector<float>> v;
    v.swap(heard[name]);
    return v;
}

double logical_ms()
{
    return systime / TIMEUNITPERMSEC;
}

void move_in_tick(double ms)
{
    if (!(ms >= 0))
        throw std::logic_error("stand-in: the scheduler never goes back in time");
    systime = ticktime + ms * TIMEUNITPERMSEC;
}

void hold_clocks(bool hold)
{
    clocks_held = hold;
}

int run_clocks()
{
    int ran = 0;
    for (size_t i = 0; i < clocks.size(); i++)  // a routine may free clocks: index, not iterator
        if (clocks[i]->set && clocks[i]->due <= systime)
        {
            clocks[i]->set = false;
            ((void (*)(void *))clocks[i]->fn)(clocks[i]->owner);
            ran++;
        }
    return ran;
}

t_word *array_words(const std::string &name)
{
    return arrays.at(name)->words.data();
}

int used_in_dsp(const std::string &name)
{
    auto it = arrays.find(name);
    return it == arrays.end() ? 0 : it->second->used;
}

int redraws(const std::string &name)
{
    auto it = arrays.find(name);
    return it == arrays.end() ? 0 : it->second->redraws;
}

int signal_inlets(t_motlet *x)
{
    int n = 0;
    for (auto &i : inlets)
        n += i->owner == (t_object *)x;
    return n;
}

int signal_outlets(t_motlet *x)
{
    int n = 0;
    for (auto &o : outlets)
        n += o->owner == (t_object *)x;
    return n;
}

void load()
{
    if (loaded)
        return;
    const size_t before = lines.size();
    motlet_tilde_setup();
    setup_lines.assign(lines.begin() + (long)before, lines.end());
}

const std::vector<Line> &setup_console()
{
    load();
    return setup_lines;
}

ClassRecord class_record()
{
    load();
    return {loaded->name->s_name, loaded->maker, loaded->freer, loaded->size, loaded->flags,
        loaded->creator_types, loaded->signal_onset};
}

t_method method_routine(const std::string &selector)
{
    load();
    for (auto &m : loaded->methods)
        if (selector == m.sel->s_name)
            return m.fn;
    return nullptr;
}

const std::vector<Freed> &freed()
{
    return freed_blocks;
}

std::vector<t_atomtype> method_types(const std::string &selector, bool *found)
{
    if (found)
        *found = false;
    for (auto &m : loaded->methods)
        if (selector == m.sel->s_name)
        {
            if (found)
                *found = true;
            return m.types;
        }
    return {};
}

std::vector<std::string> method_selectors()
{
    std::vector<std::string> v;
    for (auto &m : loaded->methods)
        v.push_back(m.sel->s_name);
    return v;
}

namespace {
std::map<std::pair<t_motlet *, int>, int> inlet_channels;  // set_inlet_channels's
}  // namespace

t_motlet *create(const std::vector<t_atom> &args)
{
    load();
    using maker_t = void *(*)(t_symbol *, int, t_atom *);
    std::vector<t_atom> a = args;
    return (t_motlet *)((maker_t)loaded->maker)(gensym("motlet~"), (int)a.size(), a.data());
}

void destroy(t_motlet *x)
{
    for (auto it = inlet_channels.begin(); it != inlet_channels.end();)
        it = it->first.first == x ? inlet_channels.erase(it) : std::next(it);
    pd_free(&x->x_obj.ob_pd);
}

void fail_getbytes(int n)
{
    getbytes_countdown = n;
}

size_t bytes_outstanding()
{
    size_t n = 0;
    for (auto &a : allocations)
        n += a.second;
    return n;
}

bool freebytes_sizes_matched()
{
    return sizes_matched;
}

namespace {
bool refused = false;  // a message dispatched since send() began was refused
}  // namespace

/* Pd's dispatch of a typed message to an object of class c, with the registered argument
   types: a missing or wrong argument gives Pd's own line, tied to the object, and calls
   nothing. */
bool dispatch_typed(t_pd *x, const std::string &selector, int argc, t_atom *a)
{
    const t_class *c = *x;
    const _class::Method *m = nullptr;
    for (auto &k : c->methods)
        if (selector == k.sel->s_name)
            m = &k;
    if (!m)
    {
        pd_error(x, "%s: no method for '%s'", c->name->s_name, selector.c_str());
        refused = true;
        return false;
    }
    auto bad = [&] {
        pd_error(x, "Bad arguments for message '%s' to object '%s'", selector.c_str(),
            c->name->s_name);
        refused = true;
        return false;
    };
    const auto &t = m->types;
    if (t.empty())
    {
        ((void (*)(t_pd *))m->fn)(x);
        return true;
    }
    if (t[0] == A_CANT)
        return bad();
    if (t[0] == A_GIMME)
    {
        ((void (*)(t_pd *, t_symbol *, int, t_atom *))m->fn)(x, gensym(selector.c_str()), argc, a);
        return true;
    }
    if (t.size() == 1 && t[0] == A_FLOAT)
    {
        if (argc < 1 || a[0].a_type != A_FLOAT)
            return bad();
        ((void (*)(t_pd *, t_floatarg))m->fn)(x, a[0].a_w.w_float);
        return true;
    }
    /* two names: a missing one is the empty symbol (A_DEFSYM), or refused (A_SYMBOL) */
    const bool defsym = t.size() == 2 && t[0] == A_DEFSYM && t[1] == A_DEFSYM;
    if (defsym || (t.size() == 2 && t[0] == A_SYMBOL && t[1] == A_SYMBOL))
    {
        t_symbol *s[2];
        for (int i = 0; i < 2; i++)
        {
            if (i >= argc && defsym)
                s[i] = gensym("");
            else if (i >= argc)
                return bad();
            else if (a[i].a_type == A_SYMBOL)
                s[i] = a[i].a_w.w_symbol;
            else
                return bad();
        }
        ((void (*)(t_pd *, t_symbol *, t_symbol *))m->fn)(x, s[0], s[1]);
        return true;
    }
    throw std::logic_error("stand-in cannot dispatch this method's types");
}

bool send(t_motlet *x, const std::string &selector, const std::vector<t_atom> &args)
{
    std::vector<t_atom> a = args;
    refused = false;
    const bool taken = dispatch_typed(&x->x_obj.ob_pd, selector, (int)a.size(), a.data());
    return taken && !refused;
}

namespace {
/* Pd 0.54's signal as far as its count of channels, which lies where the older headers
   this is built with have another field. */
struct Signal054
{
    int s_length;
    t_sample *s_vec;
    t_float s_sr;
    int s_nchans;
};
static_assert(offsetof(Signal054, s_vec) == offsetof(t_signal, s_vec));
static_assert(offsetof(Signal054, s_nchans) + sizeof(int) <= sizeof(t_signal));
}  // namespace

void set_inlet_channels(t_motlet *x, int k, int channels)
{
    inlet_channels[{x, k}] = channels;
}

Chain &dsp(t_motlet *x, int n, float sr, bool inplace)
{
    Chain &c = chains[x];
    c.n = n;
    c.sr = sr;
    tick_samples_left = 0;
    auto main_in = inlet_channels.find({x, -1});
    const int main_chans = main_in == inlet_channels.end() ? 1 : main_in->second;
    c.in.assign((size_t)n * (size_t)main_chans + 1, 0);
    c.left.assign((size_t)n + 1, 0);
    c.right.assign((size_t)n + 1, 0);
    /* the object's further signal inlets, in the order it made them, each carrying the
       float it takes while unconnected until a test writes into it */
    std::vector<t_float> values;
    for (auto &i : inlets)
        if (i->owner == (t_object *)x)
            values.push_back(i->value);
    c.ins.assign(values.size(), {});
    std::vector<int> nchans(values.size(), 1);
    for (size_t i = 0; i < values.size(); i++)
    {
        auto it = inlet_channels.find({x, (int)i});
        nchans[i] = it == inlet_channels.end() ? 1 : it->second;
        c.ins[i].assign((size_t)n * (size_t)nchans[i] + 1, (t_sample)values[i]);
    }
    /* the outlets: left and right, then any further ones (the left alone for one) */
    const size_t nout = (size_t)signal_outlets(x);
    c.more.assign(nout > 2 ? nout - 2 : 0, std::vector<t_sample>((size_t)n + 1, 0));
    std::vector<t_signal> s(1 + values.size() + nout);
    s[0].s_vec = c.in.data();
    for (size_t i = 0; i < values.size(); i++)
        s[1 + i].s_vec = c.ins[i].data();
    s[1 + values.size()].s_vec = inplace ? c.in.data() : c.left.data();
    if (nout > 1)
        s[2 + values.size()].s_vec = c.right.data();
    for (size_t i = 2; i < nout; i++)
        s[1 + values.size() + i].s_vec = c.more[i - 2].data();
    std::vector<t_signal *> sp;
    for (auto &sig : s)
    {
        sig.s_n = n;
        sig.s_sr = sr;
        sp.push_back(&sig);
    }
    for (size_t i = 0; i < values.size(); i++)
    {
        const int ch = nchans[i];
        std::memcpy((char *)&s[1 + i] + offsetof(Signal054, s_nchans), &ch, sizeof ch);
    }
    std::memcpy((char *)&s[0] + offsetof(Signal054, s_nchans), &main_chans, sizeof main_chans);
    const _class::Method *m = nullptr;
    for (auto &k : loaded->methods)
        if (!strcmp(k.sel->s_name, "dsp"))
            m = &k;
    building = &c;
    c.routine = nullptr;
    ((void (*)(t_motlet *, t_signal **))m->fn)(x, sp.data());
    building = nullptr;
    if (inplace)
        c.left.clear();  // the left outlet is c.in
    return c;
}

Chain &chain(t_motlet *x)
{
    return chains.at(x);
}

void block(t_motlet *x, int count)
{
    Chain &c = chains.at(x);
    for (int i = 0; i < count; i++)
    {
        /* as Pd's scheduler: a new tick (or several for a long block) moves the time on,
           then the block runs at the tick's time */
        if (c.n > 0 && tick_samples_left <= 0)
        {
            const int ahead = c.n > 64 ? c.n : 64;
            const double sr = c.sr > 0 ? c.sr : samplerate > 0 ? samplerate : 44100;
            ticktime += ahead * 1000.0 / sr * TIMEUNITPERMSEC;  // a chain of rate 0 too
            tick_samples_left += ahead;
        }
        tick_samples_left -= c.n;
        systime = ticktime;
        if (block_begin)
            block_begin();
        t_int *next = c.routine(c.args.data());
        if (block_end)
            block_end();
        if (next != c.args.data() + 6)
            throw std::logic_error("per-block routine returned the wrong position");
        if (!clocks_held)
            run_clocks();
    }
}

void watch_blocks(void (*begin)(), void (*end)())
{
    block_begin = begin;
    block_end = end;
}

const t_sample *outlet_samples(t_motlet *x, int k)
{
    Chain &c = chains.at(x);
    if (k == 0)
        return c.left.empty() ? c.in.data() : c.left.data();
    return k == 1 ? c.right.data() : c.more.at((size_t)k - 2).data();
}

std::vector<std::vector<float>> render_outlets(t_motlet *x, int samples)
{
    Chain &c = chains.at(x);
    if (c.n <= 0)
        throw std::logic_error("render needs a block length above 0");
    std::vector<std::vector<float>> out((size_t)signal_outlets(x));
    for (int done = 0; done < samples; done += c.n)
    {
        block(x);
        for (size_t k = 0; k < out.size(); k++)
        {
            const t_sample *v = outlet_samples(x, (int)k);
            out[k].insert(out[k].end(), v, v + c.n);
        }
    }
    return out;
}

void render(t_motlet *x, int samples, std::vector<float> &l, std::vector<float> &r)
{
    Chain &c = chains.at(x);
    if (c.n <= 0)
        throw std::logic_error("render needs a block length above 0");
    const t_sample *lv = (const t_sample *)c.args[3], *rv = (const t_sample *)c.args[4];
    for (int done = 0; done < samples; done += c.n)
    {
        block(x);
        l.insert(l.end(), lv, lv + c.n);
        r.insert(r.end(), rv, rv + c.n);
    }
}

}  // namespace host
