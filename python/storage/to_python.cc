#include "python/storage/to_python.h"

#include <utility>

#include "python/binding/sealed.h"
#include "python/binding/type_cell.h"

namespace corvane::py {
namespace {

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<SharedStorage>)},
    {Py_tp_doc, const_cast<char*>("The storage of the study whose sampler is called.")},
    {0, nullptr},
};

PyType_Spec kSpec = {"corvane.ToPythonStorage", sizeof(Boxed<SharedStorage>), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};
constinit TypeCell to_python_storage_class(&kSpec);

}  // namespace

PyTypeObject* to_python_storage_type() { return to_python_storage_class.get(); }

PyRef to_python_storage(SharedStorage storage) { return box(to_python_storage_type(), std::move(storage)); }

}  // namespace corvane::py
