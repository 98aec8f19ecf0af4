/* nancount~: a helper for the real-Pd tests, built with them and never installed. It
 * counts the samples of its signal input that are not finite (NaN, infinite) and the
 * finite ones that are not zero, and on "bang" prints the counts since the last one:
 *
 *     nancount LABEL: N non-finite, M non-zero, K samples
 *
 * It looks at the signal itself, before anything records it: tabwrite~ and the sound
 * files write 0 in place of a NaN, an infinite or a huge sample, so a check of a
 * recording can never find one. */
#include "m_pd.h"

#include <math.h>

static t_class *nancount_class;

typedef struct _nancount
{
    t_object x_obj;
    t_float x_f;
    t_symbol *x_label;
    long x_nonfinite;
    long x_nonzero;
    long x_samples;
} t_nancount;

static t_int *nancount_perform(t_int *w)
{
    t_nancount *x = (t_nancount *)(w[1]);
    const t_sample *in = (const t_sample *)(w[2]);
    int n = (int)(w[3]), i;
    for (i = 0; i < n; i++)
    {
        if (!isfinite(in[i]))
            x->x_nonfinite++;
        else if (in[i] != 0)
            x->x_nonzero++;
    }
    x->x_samples += n;
    return (w + 4);
}

static void nancount_dsp(t_nancount *x, t_signal **sp)
{
    dsp_add(nancount_perform, 3, x, sp[0]->s_vec, (t_int)sp[0]->s_n);
}

static void nancount_bang(t_nancount *x)
{
    post("nancount %s: %ld non-finite, %ld non-zero, %ld samples", x->x_label->s_name,
        x->x_nonfinite, x->x_nonzero, x->x_samples);
    x->x_nonfinite = x->x_nonzero = x->x_samples = 0;
}

static void *nancount_new(t_symbol *label)
{
    t_nancount *x = (t_nancount *)pd_new(nancount_class);
    x->x_label = label;
    return (x);
}

void nancount_tilde_setup(void)
{
    nancount_class = class_new(gensym("nancount~"), (t_newmethod)(void (*)(void))nancount_new, 0,
        sizeof(t_nancount), 0, A_DEFSYM, 0);
    CLASS_MAINSIGNALIN(nancount_class, t_nancount, x_f);
    class_addmethod(nancount_class, (t_method)nancount_dsp, gensym("dsp"), A_CANT, 0);
    class_addbang(nancount_class, nancount_bang);
}
