using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.Linq;
using System.Threading.Tasks;
using NpcRecall;

// Time to the first piece of a streamed turn, through the client and read raw by curl, turn by
// turn in alternation against one service: FirstPiece.exe PORT TURNS. curl's time runs from its
// "Trying" line to the received data holding the first piece, as its own trace stamps them.
static class FirstPiece
{
    const string Body = "{\"system_reaction_prompt\":\"You are Brom.\",\"scene_context\":\"The forge.\",\"speaker\":\"player\"," +
                        "\"message\":\"Can you make me a new sword?\",\"responder\":\"npc\",\"save\":false," +
                        "\"metadata\":{\"interpreter_llm_source\":\"openai\",\"response_llm_source\":\"openai\"}}";

    static int Main(string[] args)
    {
        int port = int.Parse(args[0], CultureInfo.InvariantCulture);
        int turns = int.Parse(args[1], CultureInfo.InvariantCulture);
        var client = new NpcRecallClient(port);
        var request = new ChatRequest
        {
            SystemReactionPrompt = "You are Brom.", SceneContext = "The forge.", Speaker = "player",
            Message = "Can you make me a new sword?", Responder = "npc", Save = false,
        };
        var viaClient = new List<double>();
        var viaCurl = new List<double>();
        for (int i = 0; i < turns + 2; ++i)
        {
            double clientMs = ThroughClient(client, request).GetAwaiter().GetResult();
            double curlMs = ThroughCurl(port);
            if (i < 2) continue;  // warm-up: the pair's store opens, the code is compiled
            viaClient.Add(clientMs);
            viaCurl.Add(curlMs);
        }
        Console.WriteLine("turns {0}: first piece, median ms: client {1:F2}, curl {2:F2}; ratio {3:F3}; mean ms: client {4:F2}, curl {5:F2}",
            turns, Median(viaClient), Median(viaCurl), Median(viaClient) / Median(viaCurl), viaClient.Average(), viaCurl.Average());
        return 0;
    }

    static async Task<double> ThroughClient(NpcRecallClient client, ChatRequest request)
    {
        var clock = Stopwatch.StartNew();
        double first = -1;
        await client.ChatStreamAsync("bench", "brom", request, new ChatStreamHandlers
        {
            OnPiece = _ => { if (first < 0) first = clock.Elapsed.TotalMilliseconds; },
        });
        return first;
    }

    static double ThroughCurl(int port)
    {
        var info = new ProcessStartInfo("curl", "-s -N -o /dev/null --trace-ascii - --trace-time -X POST -H 'Content-Type: application/json' " +
                                                "--data-binary @- http://127.0.0.1:" + port + "/chat/bench/brom/stream")
        {
            UseShellExecute = false, RedirectStandardOutput = true, RedirectStandardInput = true,
        };
        var curl = Process.Start(info);
        curl.StandardInput.Write(Body);
        curl.StandardInput.Close();
        string[] trace = curl.StandardOutput.ReadToEnd().Split('\n');
        curl.WaitForExit();
        TimeSpan? start = null, received = null;
        foreach (string line in trace)
        {
            if (line.Length < 15) continue;
            TimeSpan stamp;
            bool stamped = TimeSpan.TryParse(line.Substring(0, 15), CultureInfo.InvariantCulture, out stamp);
            if (stamped && start == null && line.Contains("Trying")) start = stamp;
            if (stamped && line.Contains("<= Recv data")) received = stamp;
            if (line.Contains("event: piece") && start != null && received != null) return (received.Value - start.Value).TotalMilliseconds;
        }
        throw new InvalidOperationException("curl read no piece");
    }

    static double Median(List<double> values)
    {
        var sorted = values.OrderBy(v => v).ToList();
        return sorted.Count % 2 == 1 ? sorted[sorted.Count / 2] : (sorted[sorted.Count / 2 - 1] + sorted[sorted.Count / 2]) / 2;
    }
}
