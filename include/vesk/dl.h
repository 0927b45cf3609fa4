/* Modules: the references a module takes on itself while an operation of
   its runs, supplied by the host program. Sources generated for modules
   (the sine and cosine tables of trigtable-gen) include this header. */
#ifndef VESK_DL_H
#define VESK_DL_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

struct vesk_dl;

int vesk_dl_ref(struct vesk_dl *mod);
int vesk_dl_unref(struct vesk_dl *mod);

VESK_END_DECLS

#endif
