/* A small stand-in for Pd, for the tests: the host functions the object calls, and the
 * means to drive it the way Pd does (messages by selector through the registered method
 * table, named arrays, "dsp" with any block length and rate, one block at a time). */
#pragma once

#include "motlet.h"

#include <map>
#include <ostream>
#include <string>
#include <vector>

using namespace motlet;  // the names the units share, as the tests use them

namespace host {

/* One console line, with the routine that printed it ("post" or "error") and the
   object it was tied to (pd_error), or nullptr. Two lines are the same when the routine,
   the text and the object are: an error tied to another instance, or a post() where
   pd_error belongs, is a different line, since Pd's console finds the object from it. */
struct Line
{
    std::string kind;
    std::string text;
    const void *object;
    std::string format = {};  // the format string the object passed, before formatting
    bool operator==(const Line &o) const
    {
        return kind == o.kind && text == o.text && object == o.object;
    }
};
std::ostream &operator<<(std::ostream &os, const Line &l);  // how a test failure shows it
std::vector<Line> &console();
void clear_console();
std::vector<std::string> texts();  // just the texts, in order

/* An atom for a message: a number or a symbol. */
struct A
{
    t_atom a;
    A(double f) { SETFLOAT(&a, (t_float)f); }
    A(int f) { SETFLOAT(&a, (t_float)f); }  // a literal 0 is a number, not a name
    A(const char *s) { SETSYMBOL(&a, gensym(s)); }
};
std::vector<t_atom> atoms(std::initializer_list<A> list);

/* Pd's state: sample rate reported by sys_getsr, named arrays. */
void set_samplerate(float sr);
void set_array(const std::string &name, const std::vector<float> &samples);
void set_bad_template(const std::string &name);  // an array that is not of plain floats
/* Frees the array and unbinds its name, as Pd's garray_free does: no "dsp" follows. A
   test that deletes an array as Pd's editor does (which rebuilds the chain) calls dsp()
   itself afterwards. */
void delete_array(const std::string &name);
/* Moves an existing array's points to new memory, of the given values and count, and
   frees the old ones, as an Alt-click on a graph of two arrays does: no "dsp" follows. */
void move_array(const std::string &name, const std::vector<float> &samples);
/* The arrays' stubs not yet freed: each goes with its array, or with the last pointer that
   holds it, whichever comes last. */
int array_stubs();
int redraws_of_freed_arrays();  // garray_redraw calls for an array already freed
/* An object with no method bound to the name, as a [receive] is: with an array of the
   same name Pd binds the name to a list of both. unbind_receiver takes the oldest away. */
void bind_receiver(const std::string &name);
void unbind_receiver(const std::string &name);
/* Set clocks run right after each block once their delay has passed in logical time (Pd
   runs them from its scheduler before the next one); held, they wait for run_clocks(),
   which runs those due and returns how many ran. */
void hold_clocks(bool hold);
/* [receive NAME]s that keep what lists they get; lists_heard returns and forgets them. */
void listen(const std::string &name);
std::vector<std::vector<float>> lists_heard(const std::string &name);
/* Pd's logical time: it moves on by a tick (64 samples, or a block of more) before each
   block; move_in_tick sets it ms after the last tick's time, as when a [metro] fires
   between two ticks. */
double logical_ms();
void move_in_tick(double ms);
int run_clocks();
t_word *array_words(const std::string &name);
int used_in_dsp(const std::string &name);  // garray_usedindsp calls for that array
int redraws(const std::string &name);      // garray_redraw calls for that array
int signal_inlets(t_motlet *x);             // signal inlets beside the main one
int signal_outlets(t_motlet *x);            // signal outlets, in the order the object made them

/* Loads the module (calls motlet_tilde_setup) once; later calls do nothing. */
void load();
/* The arguments of a registered method, as Pd's type list, or an empty vector with
   found false when the selector has no method. */
std::vector<t_atomtype> method_types(const std::string &selector, bool *found = nullptr);
/* The registered routine of a selector, or nullptr. */
t_method method_routine(const std::string &selector);
/* What motlet_tilde_setup gave class_new and class_domainsignalin, and the lines it
   printed (kept apart, whichever test loaded the module first). */
struct ClassRecord
{
    std::string name;
    t_newmethod maker;
    t_method freer;
    size_t size;
    int flags;
    std::vector<t_atomtype> creator_types;
    int signal_onset;  // -1 when class_domainsignalin was not called
};
ClassRecord class_record();
const std::vector<Line> &setup_console();
std::vector<std::string> method_selectors();  // in registration order

/* Instances. create() is what Pd does for an object box; destroy() what it does when
   the box is deleted. */
t_motlet *create(const std::vector<t_atom> &args = {});
void destroy(t_motlet *x);
/* The next getbytes call numbered n (1 = the next one) returns nothing; 0 turns it off. */
void fail_getbytes(int n);
size_t bytes_outstanding();      // getbytes not yet given back
bool freebytes_sizes_matched();  // every freebytes got the size of its getbytes
/* Every freebytes call so far, in order: the block and the size given. */
struct Freed
{
    const void *block;
    size_t size;
};
const std::vector<Freed> &freed();

/* A message, dispatched like Pd: by selector, with the registered argument types. A
   missing or wrong argument gives Pd's own "Bad arguments" line and calls nothing;
   false when the message found no method or was refused by the host. */
bool send(t_motlet *x, const std::string &selector, const std::vector<t_atom> &args = {});

/* The audio chain of one instance. dsp() builds it (calls the "dsp" method with an
   inlet and two outlets of n samples at rate sr); block() runs the installed routine
   once. The inlet may share its memory with the left outlet, as Pd does in place. */
struct Chain
{
    std::vector<t_sample> in, left, right;
    std::vector<std::vector<t_sample>> ins;   // the further signal inlets, left to right
    std::vector<std::vector<t_sample>> more;  // the outlets after left and right
    t_perfroutine routine = nullptr;
    std::vector<t_int> args;  // args[0] is the routine, as in Pd's chain
    int n = 0;
    float sr = 44100;
};
Chain &dsp(t_motlet *x, int n, float sr, bool inplace = false);
/* From the next dsp() on, the further signal inlet k (0 the first after the main one) of x
   carries a cord of that many channels, as in Pd 0.54 and later: its vector in ins holds
   them side by side (channel c at c * n), and the signal says its count where Pd 0.54's
   does. The object reads the count only where it found signal_setmultiout at load. k = -1
   is the main inlet: its vector `in` holds the channels side by side. */
void set_inlet_channels(t_motlet *x, int k, int channels);
Chain &chain(t_motlet *x);
void block(t_motlet *x, int count = 1);
/* Called just before and just after each per-block routine that block() runs, for tests
   that watch what the audio path calls; nullptr for none. */
void watch_blocks(void (*begin)(), void (*end)());
/* The samples of outlet k (0 left, 1 right, then the further ones) as the chain gave them. */
const t_sample *outlet_samples(t_motlet *x, int k);
/* Runs blocks until at least samples are done: every outlet's output, outlet by outlet. */
std::vector<std::vector<float>> render_outlets(t_motlet *x, int samples);
/* Runs blocks and appends their output to l and r, until at least samples are done. */
void render(t_motlet *x, int samples, std::vector<float> &l, std::vector<float> &r);

}  // namespace host
