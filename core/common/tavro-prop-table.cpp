#include "tavro-prop-table.h"

namespace tavro {

const PropDef *prop_find(const PropDef *table, size_t n, guint id)
{
    for (size_t i = 0; i < n; i++)
        if (table[i].id == id)
            return &table[i];
    return nullptr;
}

static GParamSpec *make_spec(const PropDef &p)
{
    int flags = G_PARAM_STATIC_STRINGS | G_PARAM_READABLE;
    if (p.kind != PropKind::StringReadOnly && p.kind != PropKind::PointerReadOnly)
        flags |= G_PARAM_WRITABLE;
    if (p.construct)
        flags |= G_PARAM_CONSTRUCT;
    GParamFlags f = static_cast<GParamFlags>(flags);
    switch (p.kind) {
    case PropKind::String:
    case PropKind::StringReadOnly:
        return g_param_spec_string(p.name, p.name, p.name, p.sdef, f);
    case PropKind::Int:
        return g_param_spec_int(p.name, p.name, p.name, static_cast<gint>(p.min), static_cast<gint>(p.max),
                                static_cast<gint>(p.def), f);
    case PropKind::UInt:
        return g_param_spec_uint(p.name, p.name, p.name, static_cast<guint>(p.min), static_cast<guint>(p.max),
                                 static_cast<guint>(p.def), f);
    case PropKind::Int64:
        return g_param_spec_int64(p.name, p.name, p.name, p.min, p.max, p.def, f);
    case PropKind::Bool:
        return g_param_spec_boolean(p.name, p.name, p.name, p.def != 0, f);
    case PropKind::Flags:
        return g_param_spec_flags(p.name, p.name, p.name, p.value_type(), static_cast<guint>(p.def), f);
    case PropKind::Enum:
        return g_param_spec_enum(p.name, p.name, p.name, p.value_type(), static_cast<gint>(p.def), f);
    case PropKind::Double:
        return g_param_spec_double(p.name, p.name, p.name, p.dmin, p.dmax, p.ddef, f);
    case PropKind::Pointer:
    case PropKind::PointerReadOnly:
        return g_param_spec_pointer(p.name, p.name, p.name, f);
    }
    return nullptr;
}

void prop_install(GObjectClass *klass, const PropDef *table, size_t n)
{
    for (size_t i = 0; i < n; i++)
        g_object_class_install_property(klass, table[i].id, make_spec(table[i]));
}

void prop_store(const PropDef &def, PropSlot *slot, const GValue *value)
{
    switch (def.kind) {
    case PropKind::String:
    case PropKind::StringReadOnly:
        g_free(slot->text);
        slot->text = g_value_dup_string(value);
        break;
    case PropKind::Int:
        slot->number = g_value_get_int(value);
        break;
    case PropKind::UInt:
        slot->number = g_value_get_uint(value);
        break;
    case PropKind::Int64:
        slot->number = g_value_get_int64(value);
        break;
    case PropKind::Bool:
        slot->number = g_value_get_boolean(value) ? 1 : 0;
        break;
    case PropKind::Flags:
        slot->number = g_value_get_flags(value);
        break;
    case PropKind::Enum:
        slot->number = g_value_get_enum(value);
        break;
    case PropKind::Double:
        slot->real = g_value_get_double(value);
        break;
    case PropKind::Pointer:
    case PropKind::PointerReadOnly:
        slot->pointer = g_value_get_pointer(value);
        break;
    }
}

void prop_load(const PropDef &def, const PropSlot *slot, GValue *value)
{
    switch (def.kind) {
    case PropKind::String:
    case PropKind::StringReadOnly:
        g_value_set_string(value, slot->text);
        break;
    case PropKind::Int:
        g_value_set_int(value, static_cast<gint>(slot->number));
        break;
    case PropKind::UInt:
        g_value_set_uint(value, static_cast<guint>(slot->number));
        break;
    case PropKind::Int64:
        g_value_set_int64(value, slot->number);
        break;
    case PropKind::Bool:
        g_value_set_boolean(value, slot->number != 0);
        break;
    case PropKind::Flags:
        g_value_set_flags(value, static_cast<guint>(slot->number));
        break;
    case PropKind::Enum:
        g_value_set_enum(value, static_cast<gint>(slot->number));
        break;
    case PropKind::Double:
        g_value_set_double(value, slot->real);
        break;
    case PropKind::Pointer:
    case PropKind::PointerReadOnly:
        g_value_set_pointer(value, slot->pointer);
        break;
    }
}

void prop_free_slots(PropSlot *slots, size_t n)
{
    for (size_t i = 0; i < n; i++)
        g_clear_pointer(&slots[i].text, g_free);
}

} // namespace tavro
