using System;
using System.Collections.Generic;

namespace NpcRecall
{
    // Reads the members of a parsed JSON object into typed values. A required member that is
    // missing or of another type throws FormatException naming it, so an answer the types do not
    // match is reported, never read as empty. Stateless and thread-safe.
    internal static class JsonFields
    {
        public static Dictionary<string, object> AsObject(object value, string what)
        {
            var members = value as Dictionary<string, object>;
            if (members == null) throw new FormatException(what + " is not a JSON object");
            return members;
        }

        static object Required(Dictionary<string, object> o, string name)
        {
            object value;
            if (!o.TryGetValue(name, out value)) throw new FormatException("the answer lacks the member \"" + name + "\"");
            return value;
        }

        static FormatException WrongType(string name, string type)
        {
            return new FormatException("the member \"" + name + "\" is not " + type);
        }

        // A required member's value, whatever JSON value it is.
        public static object Any(Dictionary<string, object> o, string name) { return Required(o, name); }

        public static string String(Dictionary<string, object> o, string name)
        {
            var text = Required(o, name) as string;
            if (text == null) throw WrongType(name, "a string");
            return text;
        }

        // A required member that is a string or null.
        public static string StringOrNull(Dictionary<string, object> o, string name)
        {
            object value = Required(o, name);
            if (value == null) return null;
            var text = value as string;
            if (text == null) throw WrongType(name, "a string or null");
            return text;
        }

        // A member that may be left out; null when it is.
        public static string OptionalString(Dictionary<string, object> o, string name)
        {
            return o.ContainsKey(name) ? StringOrNull(o, name) : null;
        }

        public static long Integer(Dictionary<string, object> o, string name)
        {
            object value = Required(o, name);
            if (!(value is long)) throw WrongType(name, "a whole number");
            return (long)value;
        }

        public static long? IntegerOrNull(Dictionary<string, object> o, string name)
        {
            object value = Required(o, name);
            if (value == null) return null;
            if (!(value is long)) throw WrongType(name, "a whole number or null");
            return (long)value;
        }

        public static double Number(Dictionary<string, object> o, string name)
        {
            object value = Required(o, name);
            if (value is long) return (long)value;
            if (value is double) return (double)value;
            throw WrongType(name, "a number");
        }

        public static bool Boolean(Dictionary<string, object> o, string name)
        {
            object value = Required(o, name);
            if (!(value is bool)) throw WrongType(name, "true or false");
            return (bool)value;
        }

        // A member that may be left out; null when it is.
        public static bool? OptionalBoolean(Dictionary<string, object> o, string name)
        {
            return o.ContainsKey(name) ? Boolean(o, name) : (bool?)null;
        }

        public static Dictionary<string, object> Object(Dictionary<string, object> o, string name)
        {
            var members = Required(o, name) as Dictionary<string, object>;
            if (members == null) throw WrongType(name, "an object");
            return members;
        }

        // A required member that is an object or null.
        public static Dictionary<string, object> ObjectOrNull(Dictionary<string, object> o, string name)
        {
            object value = Required(o, name);
            if (value == null) return null;
            var members = value as Dictionary<string, object>;
            if (members == null) throw WrongType(name, "an object or null");
            return members;
        }

        // A required member that is a record or the empty object an analysis gives when the
        // model's answer did not parse: the record read by `read`, or null for {}.
        public static T RecordOrEmpty<T>(Dictionary<string, object> o, string name, Func<Dictionary<string, object>, T> read) where T : class
        {
            var members = Object(o, name);
            return members.Count == 0 ? null : read(members);
        }

        public static List<T> List<T>(Dictionary<string, object> o, string name, Func<object, T> read)
        {
            var items = Required(o, name) as List<object>;
            if (items == null) throw WrongType(name, "an array");
            var result = new List<T>(items.Count);
            foreach (object item in items) result.Add(read(item));
            return result;
        }

        public static List<T> ListOrNull<T>(Dictionary<string, object> o, string name, Func<object, T> read)
        {
            return Required(o, name) == null ? null : List(o, name, read);
        }

        public static List<T> Records<T>(Dictionary<string, object> o, string name, Func<Dictionary<string, object>, T> read)
        {
            return List(o, name, item => read(AsObject(item, "an item of \"" + name + "\"")));
        }

        public static string Text(object item)
        {
            var text = item as string;
            if (text == null) throw new FormatException("an array item is not a string");
            return text;
        }
    }
}
