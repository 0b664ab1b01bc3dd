/* Table-driven GObject properties: one row per property (id, name, type,
 * range, default, whether the default is applied at construction) and one
 * storage slot per id. Objects install their table and route set-property
 * and get-property through it. */
#pragma once

#include <glib-object.h>

#include <atomic>

namespace tavro {

enum class PropKind { String, StringReadOnly, Int, UInt, Int64, Bool, Flags, Enum, Double, Pointer, PointerReadOnly };

struct PropDef {
    guint id;
    const char *name;
    PropKind kind;
    gint64 min, max, def; /* numbers, booleans, flags and enums */
    const char *sdef;     /* strings */
    bool construct;       /* default applied at construction */
    double dmin = 0, dmax = 0, ddef = 0;
    GType (*value_type)(void) = nullptr; /* flags and enums */
};

/* Storage of one property. The numbers and the pointer are atomic: the
 * front end's thread sets properties (the display settings) that the channel
 * workers read while a session runs. A text is set before the threads that
 * read it start. The slots live in zeroed GObject instance memory. */
struct PropSlot {
    std::atomic<gint64> number;
    std::atomic<double> real;
    char *text;
    std::atomic<gpointer> pointer;
};

const PropDef *prop_find(const PropDef *table, size_t n, guint id);
void prop_install(GObjectClass *klass, const PropDef *table, size_t n);
void prop_store(const PropDef &def, PropSlot *slot, const GValue *value);
void prop_load(const PropDef &def, const PropSlot *slot, GValue *value);
/* Frees the texts of the slots. */
void prop_free_slots(PropSlot *slots, size_t n);

} // namespace tavro
