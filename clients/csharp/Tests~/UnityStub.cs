// The few UnityEngine names the sample uses, so that everything else in it is compiled here.
// Only the sample's build in the tests sees these; Unity has its own.
namespace UnityEngine
{
    public class MonoBehaviour { }

    public static class GUILayout
    {
        public static void Label(string text) { }
    }
}
