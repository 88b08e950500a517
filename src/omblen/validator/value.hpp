// The values that argument checks look at. The data sources pass JSON data,
// text, numbers, date-times, time spans and objects of their own (a store, a
// queue); a Value holds any one of them. Null is the JSON null; std::nullopt and
// nullptr convert to it. Sets are passed as JSON arrays.
//
// Values are plain data: copyable, immutable through this interface, safe to read
// from any number of threads.
#pragma once

#include <chrono>
#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <variant>

#include "omblen/json.hpp"
#include "omblen/time.hpp"

namespace omblen::validator {

// An object of a caller's own kind carried through a check, with the text form
// that messages show for it. It refers to the object; it does not copy it.
// `as<T>()` answers only for the exact type the object was wrapped as, so wrap an
// object as the type a validator asks for (a store as its base class).
class Object {
 public:
  // Shares ownership of `object`.
  template <class T>
  static Object shared(std::shared_ptr<T> object, std::string text) {
    return Object(std::static_pointer_cast<const void>(std::shared_ptr<const T>(std::move(object))),
                  typeid(T), std::move(text));
  }
  // Refers to `object` without owning it; the caller keeps it alive while the
  // Value is in use.
  template <class T>
  static Object ref(const T& object, std::string text) {
    return Object(std::shared_ptr<const void>(std::shared_ptr<const void>(), &object), typeid(T),
                  std::move(text));
  }

  // The object when it was wrapped as exactly T, else nullptr.
  template <class T>
  const T* as() const noexcept {
    return type_ == std::type_index(typeid(T)) ? static_cast<const T*>(ptr_.get()) : nullptr;
  }
  const std::string& text() const noexcept { return text_; }

  // The same object wrapped as the same type.
  friend bool operator==(const Object& a, const Object& b) noexcept {
    return a.ptr_.get() == b.ptr_.get() && a.type_ == b.type_;
  }

 private:
  Object(std::shared_ptr<const void> ptr, const std::type_info& type, std::string text)
      : ptr_(std::move(ptr)), type_(type), text_(std::move(text)) {}

  std::shared_ptr<const void> ptr_;
  std::type_index type_;
  std::string text_;
};

class Value {
 public:
  // Null.
  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}

  Value(Json json) : v_(std::move(json)) {}
  Value(std::string text) : v_(Json(std::move(text))) {}
  Value(std::string_view text) : v_(Json(std::string(text))) {}
  Value(const char* text) : v_(Json(std::string(text))) {}
  Value(bool b) : v_(Json(b)) {}
  template <class T>
  requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>) Value(T n) : v_(Json(n)) {}
  Value(double x) : v_(Json(x)) {}

  Value(DateTime t) : v_(t) {}
  template <class D>
  requires(!std::same_as<D, DateTime::duration> && std::is_convertible_v<D, DateTime::duration>)
      Value(std::chrono::time_point<std::chrono::system_clock, D> t)
      : v_(std::chrono::time_point_cast<DateTime::duration>(t)) {}

  // Any std::chrono duration that converts to microseconds without loss.
  template <class Rep, class Period>
  requires std::is_convertible_v<std::chrono::duration<Rep, Period>, Duration> Value(
      std::chrono::duration<Rep, Period> d)
      : v_(Duration(d)) {}

  Value(Object object) : v_(std::move(object)) {}

  // Null when empty, else the held value.
  template <class T>
  requires std::constructible_from<Value, const T&> Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  bool is_null() const noexcept {
    const Json* j = json();
    return j != nullptr && j->is_null();
  }
  // Each accessor returns nullptr when the value is of another kind.
  const Json* json() const noexcept { return std::get_if<Json>(&v_); }
  const std::string* text() const noexcept {
    const Json* j = json();
    return j != nullptr && j->is_string() ? j->get_ptr<const std::string*>() : nullptr;
  }
  const DateTime* datetime() const noexcept { return std::get_if<DateTime>(&v_); }
  const Duration* duration() const noexcept { return std::get_if<Duration>(&v_); }
  const Object* object() const noexcept { return std::get_if<Object>(&v_); }

  // The text form that messages show: text as it is; other JSON data as compact
  // JSON (members in insertion order); a date-time as canonical text; a time span
  // as [-]D day[s], H:MM:SS[.ffffff] (days only when not zero); an object as its
  // own text. Never throws for a lack of a JSON form (non-finite numbers,
  // invalid UTF-8 are written as best they can be).
  std::string str() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<Json, DateTime, Duration, Object> v_;
};

}  // namespace omblen::validator
