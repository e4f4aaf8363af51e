#pragma once

// A field-by-field comparison of records, or of lists of records, by field names that callers fix.
// C++ has no reflection, so a compared record offers a table of its named fields:
//
//   struct Item {
//       std::string Label;
//       std::optional<std::vector<std::string>> Arguments;
//       static const vlib::EqualityFields<Item>& equalityFields() {
//           static const vlib::EqualityFields<Item> fields{vlib::equalityField("Label", &Item::Label),
//                                                          vlib::equalityField("Arguments", &Item::Arguments)};
//           return fields;
//       }
//   };
//   auto same = vlib::StructIsEqual(a, b, {"Label", "Arguments"});
//
// A field compares deeply with ==, so an absent list (an empty optional) differs from an empty one.

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/gostd/error.h"
#include "platform/gostd/format.h"

namespace tarvelon::vlib::vlib {

namespace gostd = platform::gostd;

template <class T>
struct EqualityField {
    std::string_view name;
    std::function<bool(const T&, const T&)> equal;
};

template <class T>
using EqualityFields = std::vector<EqualityField<T>>;

template <class T, class Member>
EqualityField<T> equalityField(std::string_view name, Member T::*member) {
    return {name, [member](const T& a, const T& b) { return a.*member == b.*member; }};
}

namespace detail {

template <class T>
concept ComparedRecord = requires {
    { T::equalityFields() } -> std::convertible_to<const EqualityFields<T>&>;
};

template <class T>
struct IsList : std::false_type {};
template <class T, class A>
struct IsList<std::vector<T, A>> : std::true_type {};

enum class Kind { record, list, other };

template <class T>
constexpr Kind kindOf() {
    if constexpr (ComparedRecord<T>) {
        return Kind::record;
    } else if constexpr (IsList<T>::value) {
        return Kind::list;
    } else {
        return Kind::other;
    }
}

}  // namespace detail

// Records: each named field compared in order, the first difference gives false. Lists: equal
// lengths and equal elements pairwise (two empty lists are equal). No field names: false. Errors:
// "cannot compare different kinds", "not a struct or slice of structs", and a field name the
// record does not offer.
template <class A, class B>
gostd::Result<bool> StructIsEqual(const A& a, const B& b, const std::vector<std::string>& fields) {
    constexpr auto kind = detail::kindOf<A>();
    if constexpr (kind != detail::kindOf<B>()) {
        return gostd::Unexpected(gostd::Error("cannot compare different kinds"));
    } else if constexpr (kind == detail::Kind::other) {
        return gostd::Unexpected(gostd::Error("not a struct or slice of structs"));
    } else {
        if (fields.empty()) return false;
        if constexpr (kind == detail::Kind::list) {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                auto equal = StructIsEqual(a[i], b[i], fields);
                if (!equal) return gostd::Unexpected(equal.error());
                if (!*equal) return false;
            }
            return true;
        } else {
            static_assert(std::is_same_v<A, B>, "records of two types are not compared");
            const auto& table = A::equalityFields();
            for (const auto& name : fields) {
                const EqualityField<A>* field = nullptr;
                for (const auto& candidate : table) {
                    if (candidate.name == name) field = &candidate;
                }
                if (field == nullptr) return gostd::Unexpected(gostd::Errorf("no field %q to compare", name));
                if (!field->equal(a, b)) return false;
            }
            return true;
        }
    }
}

}  // namespace tarvelon::vlib::vlib
