// strevane: sends every raw frame to the encoder program as an InputDataAtom of the element's
// own stream and pushes the encoded frames that come back from a task on the source pad.
#include "Server/Transcoding/Plugins/External/Strevane.h"

#include "External/Common/SharedMemoryManager.h"
#include "Server/Core/PathManager.h"
#include "Server/Transcoding/Plugins/External/Client.h"

#include <Poco/Exception.h>
#include <Poco/UUIDGenerator.h>

#include <gst/video/video.h>

#include <cstring>
#include <memory>
#include <mutex>

using Vantrell::Halvern::PathManager;
using namespace Vantrell::Halvern::External;

GST_DEBUG_CATEGORY_STATIC(strevane_debug);
#define GST_CAT_DEFAULT strevane_debug

// GObject reserves property id 0, so the enum spends it on a placeholder and the real properties
// start at 1.
enum
{
    PROP_0,
    PROP_SETTINGS
};

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) { I420, YV12 }, framerate = (fraction) [0, MAX], "
                    "width = (int) [ 16, MAX ], height = (int) [ 16, MAX ]"));

// Each output buffer is one whole access unit. Both stream formats are offered here; the
// reconfigure handler passes the one that downstream accepts on to the encoder through the
// settings.
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-h264, framerate = (fraction) [0/1, MAX], width = (int) [ 1, MAX ], "
                    "height = (int) [ 1, MAX ], stream-format = (string) { avc, byte-stream }, "
                    "alignment = (string) { au }, profile = (string) { high-10, high, main, baseline, "
                    "constrained-baseline, high-10-intra }"));

namespace {

// The process-wide client. Made and destroyed by the registration functions while no pipeline
// with the element runs; read by the elements' threads.
std::mutex clientMutex; // guards the pointer, not the client
Client* processClient = nullptr;

// Null before registration, after deregistration and when the client could not be started. Callers
// must check: a push then fails, a pull finds no atom and a close does nothing.
Client* client()
{
    std::lock_guard<std::mutex> lock(clientMutex);
    return processClient;
}

// Stops a client still running when the process exits. Its threads report the program's end
// through singletons; made after those, the guard is destroyed before them. The engine's own
// shut-down deregisters first, and then the guard finds nothing to do.
class ClientExitGuard
{
public:
    ~ClientExitGuard()
    {
        // An exception that left a destructor during exit would terminate the process, and
        // strevane_deregister itself catches only Poco exceptions.
        try
        {
            strevane_deregister();
        }
        catch (...)
        {
            // Exit goes on; there is nobody left to tell.
        }
    }
};

} // namespace

// G_DEFINE_TYPE generates a variable named strevane_parent_class. This macro renames it to
// parent_class, the name that finalize and change_state use to chain up.
#define strevane_parent_class parent_class
// Two locks split an element's state between the threads that use it. The element's object lock
// guards settings, flushing and push_count; the source pad's stream lock, which GStreamer holds
// around each run of the task, guards last_caps and last_segment. Neither is needed in init and
// finalize, where no other thread has the element, and stream_name needs none because it stays the
// same between those two.
G_DEFINE_TYPE(Strevane, strevane, GST_TYPE_ELEMENT);

static void strevane_finalize(GObject* object);
static void strevane_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec);
static void strevane_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec);
static GstStateChangeReturn strevane_change_state(GstElement* element, GstStateChange transition);
static GstFlowReturn strevane_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer);
static gboolean strevane_sink_event(GstPad* pad, GstObject* parent, GstEvent* event);
static gboolean strevane_src_event(GstPad* pad, GstObject* parent, GstEvent* event);
static void strevane_loop(gpointer data);

static void strevane_class_init(StrevaneClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);

    gobject_class->finalize = strevane_finalize;
    gobject_class->set_property = strevane_set_property;
    gobject_class->get_property = strevane_get_property;
    element_class->change_state = GST_DEBUG_FUNCPTR(strevane_change_state);

    g_object_class_install_property(gobject_class, PROP_SETTINGS,
        g_param_spec_boxed("settings", "Encoder Settings", "Video Encoder Settings", GST_TYPE_STRUCTURE,
                           GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_set_static_metadata(element_class, "Strevane", "Encoder", "Delegating encoder component",
                                          "Pelloro developers <dev@pelloro.app>");
}

static void strevane_init(Strevane* self)
{
    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(strevane_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(strevane_sink_event));
    self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    gst_pad_set_event_function(self->srcpad, GST_DEBUG_FUNCPTR(strevane_src_event));
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);

    self->settings = nullptr;
    self->last_caps = nullptr;
    self->last_segment = nullptr;
    // The client serves all elements of the process and tells their streams apart by this name, so
    // it has to be unique for each element.
    self->stream_name = g_strdup(Poco::UUIDGenerator::defaultGenerator().createOne().toString().c_str());
    self->flushing = 0;
    self->push_count = 0;
}

static void strevane_finalize(GObject* object)
{
    Strevane* self = STREVANE(object);
    g_free(self->stream_name);
    if (self->settings)
        gst_structure_free(self->settings);
    gst_caps_replace(&self->last_caps, nullptr);
    if (self->last_segment)
        gst_segment_free(self->last_segment);
    G_OBJECT_CLASS(parent_class)->finalize(object);
}

// The settings are replaced here, rewritten by the reconfigure handler and copied by the
// chain function on three different threads: every access holds the object lock.
static void strevane_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec)
{
    Strevane* self = STREVANE(object);
    switch (prop_id)
    {
    case PROP_SETTINGS:
    {
        // A null structure clears the settings. Copying the new value and freeing the old one both
        // happen outside the lock, which is held just for the exchange of pointers.
        const GstStructure* settings = gst_value_get_structure(value);
        GstStructure* copy = settings ? gst_structure_copy(settings) : nullptr;
        GST_OBJECT_LOCK(self);
        GstStructure* old = self->settings;
        self->settings = copy;
        GST_OBJECT_UNLOCK(self);
        if (old)
            gst_structure_free(old);
        break;
    }
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void strevane_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    Strevane* self = STREVANE(object);
    switch (prop_id)
    {
    case PROP_SETTINGS:
        GST_OBJECT_LOCK(self);
        // Setting the value copies the structure, so the lock must cover this call; the caller
        // then holds a copy that later changes do not touch.
        gst_value_set_structure(value, self->settings);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

// Lets the chain function tell a push refused because of a flush, which is expected, from a real
// failure that has to stop the pipeline.
static gboolean is_flushing(Strevane* self)
{
    GST_OBJECT_LOCK(self);
    const gboolean flushing = self->flushing != 0;
    GST_OBJECT_UNLOCK(self);
    return flushing;
}

static void close_stream(Strevane* self)
{
    if (Client* c = client())
        c->closeStream(self->stream_name);
}

// Frames and the end of stream pass create and wait as true; a key frame request passes both as
// false, as it makes no sense for a stream that is not open. A missing client and a Poco exception
// both come back as false, so no exception reaches the C code of GStreamer that called in.
static bool push_atom(Strevane* self, Atom* atom, bool create, bool wait)
{
    // Wrapped before anything can return, so that an atom made with new by the caller is released
    // on the path without a client too.
    Atom::Ptr owned(atom);
    Client* c = client();
    if (!c)
        return false;
    try
    {
        return c->pushAtom(owned, create, wait);
    }
    catch (const Poco::Exception& e)
    {
        GST_WARNING_OBJECT(self, "%s", e.displayText().c_str());
        return false;
    }
}

// Starts or resumes the source pad's task. After a successful push the count tells a task that
// is just pausing that there is a stream to pull from again.
static void wake_task(Strevane* self, bool pushed)
{
    // The count has to rise before the task is started below. If the start comes while the task is
    // still running, it has no effect, but the task then sees the new count after it has paused
    // and restarts itself.
    if (pushed)
    {
        GST_OBJECT_LOCK(self);
        ++self->push_count;
        GST_OBJECT_UNLOCK(self);
    }
    // Looked up for the debug message alone. The reference keeps the task alive after the pad's
    // lock is released.
    GstTask* task = nullptr;
    GST_OBJECT_LOCK(self->srcpad);
    if (GST_PAD_TASK(self->srcpad))
        task = GST_TASK(gst_object_ref(GST_PAD_TASK(self->srcpad)));
    GST_OBJECT_UNLOCK(self->srcpad);
    if (task && gst_task_get_state(task) == GST_TASK_PAUSED)
        GST_DEBUG_OBJECT(self, "Unpausing task for stream %s", self->stream_name);
    if (task)
        gst_object_unref(task);
    // Creates the task if the pad has none, resumes a paused one and leaves a running one as it
    // is, so it can be called for every frame.
    gst_pad_start_task(self->srcpad, strevane_loop, self, nullptr);
}

static GstFlowReturn strevane_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer)
{
    Strevane* self = STREVANE(parent);
    // The task is started before the push, so that output is already being pulled if the push has
    // to wait. Nothing has been pushed yet, so the count stays as it is.
    wake_task(self, false);

    GstCaps* caps = gst_pad_get_current_caps(pad);
    GstSegment segment;
    // A plain time segment stands in when no segment event has reached the pad yet.
    gst_segment_init(&segment, GST_FORMAT_TIME);
    if (GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0))
    {
        const GstSegment* sticky = nullptr;
        gst_event_parse_segment(event, &sticky);
        gst_segment_copy_into(sticky, &segment);
        gst_event_unref(event);
    }
    // The frame takes its own copy of the settings, so a change made later by the application or
    // the reconfigure handler applies from the next frame on.
    GST_OBJECT_LOCK(self);
    GstStructure* settings = self->settings ? gst_structure_copy(self->settings) : nullptr;
    GST_OBJECT_UNLOCK(self);

    // Caps, buffer and settings are not released in this function on either outcome; it relies on
    // the atom to take them over.
    const bool pushed = push_atom(self, new InputDataAtom(self->stream_name, caps, &segment, buffer, settings), true, true);
    if (pushed)
    {
        wake_task(self, true);
        return GST_FLOW_OK;
    }
    // The flush closes the stream under a frame that is still being pushed. Such a frame is
    // dropped and reported as OK, because an error would stop upstream for good.
    if (is_flushing(self))
        return GST_FLOW_OK;
    GST_WARNING_OBJECT(self, "Couldn't push atom to strevane");
    return GST_FLOW_ERROR;
}

// The handler owns the event: each branch either hands it to the default handler, which forwards
// it, or releases it here.
static gboolean strevane_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    Strevane* self = STREVANE(parent);
    switch (GST_EVENT_TYPE(event))
    {
    case GST_EVENT_FLUSH_START:
        GST_INFO_OBJECT(self, "Got FLUSH START for stream %s", self->stream_name);
        // The flag is set before the stream is closed, so that a chain call whose push fails
        // because of the close already finds it and does not return an error.
        GST_OBJECT_LOCK(self);
        self->flushing = 1;
        GST_OBJECT_UNLOCK(self);
        close_stream(self);
        return gst_pad_event_default(pad, parent, event);
    case GST_EVENT_FLUSH_STOP:
        // A frame already in the chain when the flush began can open the stream again, and the
        // task may then wait for its output holding the stream lock: close it once more first.
        close_stream(self);
        // The task touches the last caps and segment while it holds the stream lock.
        GST_PAD_STREAM_LOCK(self->srcpad);
        // The flush makes downstream forget its segment. Were the saved one kept, the first output
        // after the flush could compare equal to it and would be pushed without a segment event in
        // front.
        gst_caps_replace(&self->last_caps, nullptr);
        if (self->last_segment)
            gst_segment_free(self->last_segment);
        self->last_segment = nullptr;
        GST_PAD_STREAM_UNLOCK(self->srcpad);
        // Cleared last, after the second close, so a push refused by that close still counts as
        // part of the flush.
        GST_OBJECT_LOCK(self);
        self->flushing = 0;
        GST_OBJECT_UNLOCK(self);
        return gst_pad_event_default(pad, parent, event);
    case GST_EVENT_EOS:
    {
        // The end goes downstream when the program's own end of stream comes back.
        const bool pushed = push_atom(self, new EndOfStreamAtom(self->stream_name), true, true);
        if (pushed)
            wake_task(self, true);
        else
            GST_WARNING_OBJECT(self, "Couldn't push end of stream to strevane");
        gst_event_unref(event);
        return TRUE;
    }
    case GST_EVENT_CAPS:
    case GST_EVENT_SEGMENT:
        // Taken from the pad with every frame; the task sends the output's own.
        gst_event_unref(event);
        return TRUE;
    default:
        return gst_pad_event_default(pad, parent, event);
    }
}

static gboolean strevane_src_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    Strevane* self = STREVANE(parent);
    if (GST_EVENT_TYPE(event) == GST_EVENT_RECONFIGURE)
    {
        // Null when the pad has no peer, and empty when the two sides have no format in common;
        // empty caps cannot be fixated.
        GstCaps* allowed = gst_pad_get_allowed_caps(pad);
        if (allowed && !gst_caps_is_empty(allowed))
        {
            // Fixating consumes the caps passed in and returns a set with one value per field. If
            // downstream takes byte-stream alone, for example, "byte-stream" goes into the
            // settings and reaches the encoder with the next frame. Without settings nothing is
            // stored.
            allowed = gst_caps_fixate(allowed);
            const gchar* format = gst_structure_get_string(gst_caps_get_structure(allowed, 0), "stream-format");
            if (format)
            {
                GST_OBJECT_LOCK(self);
                if (self->settings)
                    gst_structure_set(self->settings, "stream-format", G_TYPE_STRING, format, nullptr);
                GST_OBJECT_UNLOCK(self);
            }
        }
        if (allowed)
            gst_caps_unref(allowed);
    }
    else if (gst_video_event_is_force_key_unit(event) && GST_EVENT_IS_UPSTREAM(event))
    {
        // The running time is the one downstream asked for, or none for a key frame as soon as
        // possible. An event that cannot be parsed sends no atom but is still swallowed.
        GstClockTime running_time = GST_CLOCK_TIME_NONE;
        if (gst_video_event_parse_upstream_force_key_unit(event, &running_time, nullptr, nullptr))
            push_atom(self, new ForceKeyFrameAtom(self->stream_name, running_time), false, false);
        // The encoder makes the key unit; upstream (a parser) must not make one of its own.
        gst_event_unref(event);
        return TRUE;
    }
    return gst_pad_event_default(pad, parent, event);
}

// Runs on the task with the stream lock held. GStreamer requires caps, then segment, then buffer
// on a pad, so the order of the three steps matters. Caps and segment are sent just when they
// differ from the last ones sent.
static void push_output(Strevane* self, OutputDataAtom* atom)
{
    GstCaps* caps = atom->caps();
    if (caps && (!self->last_caps || !gst_caps_is_equal(self->last_caps, caps)))
    {
        // Takes a reference of its own, so the caps can be compared with those of later atoms
        // after this atom is gone.
        gst_caps_replace(&self->last_caps, caps);
        gst_pad_set_caps(self->srcpad, caps);
    }
    const GstSegment& segment = atom->segment();
    // Compares the whole structure byte by byte, so a change in any field, such as rate, base or
    // position, sends a new segment.
    if (!self->last_segment || std::memcmp(self->last_segment, &segment, sizeof(GstSegment)) != 0)
    {
        if (self->last_segment)
            gst_segment_free(self->last_segment);
        self->last_segment = gst_segment_copy(&segment);
        gst_pad_push_event(self->srcpad, gst_event_new_segment(&segment));
    }
    // The buffer leaves the atom because gst_pad_push takes ownership of what it is given. An atom
    // without a buffer may still have updated the caps or segment above.
    if (GstBuffer* buffer = atom->takeBuffer())
        gst_pad_push(self->srcpad, buffer);
}

// One pulled atom per call; GstTask calls it again while the task is started.
static void strevane_loop(gpointer data)
{
    Strevane* self = STREVANE(data);
    GST_OBJECT_LOCK(self);
    // Read before the pull, so that a push arriving at any time after this point shows as a
    // difference below. Say the count is 7 here and the pull finds nothing; a frame is then
    // pushed, which makes it 8, and its start does nothing because the task still runs. After
    // pausing, 8 differs from 7 and the task starts again.
    const guint64 pushes = self->push_count;
    GST_OBJECT_UNLOCK(self);

    Atom::Ptr atom;
    if (Client* c = client())
    {
        try
        {
            atom = c->pullAtom(self->stream_name);
        }
        catch (const Poco::Exception& e)
        {
            GST_WARNING_OBJECT(self, "%s", e.displayText().c_str());
        }
    }
    if (!atom)
    {
        GST_DEBUG_OBJECT(self, "Pausing task for stream %s", self->stream_name);
        // Pausing lets this call finish and stops GstTask from calling the function again, which
        // would otherwise spin on a stream that has nothing to pull. The count must be read after
        // the pause: a push that comes later still finds the task paused and resumes it itself.
        gst_pad_pause_task(self->srcpad);
        // A push that opened the stream after the pull found none must not be left unserved.
        GST_OBJECT_LOCK(self);
        const bool pushed = self->push_count != pushes;
        GST_OBJECT_UNLOCK(self);
        if (pushed)
            gst_pad_start_task(self->srcpad, strevane_loop, self, nullptr);
        return;
    }

    // The type decides the cast. Atoms of other types are released without effect when the pointer
    // goes out of scope.
    if (atom->type() == Atom::OutputData)
        push_output(self, static_cast<OutputDataAtom*>(atom.get()));
    else if (atom->type() == Atom::EndOfStream)
        gst_pad_push_event(self->srcpad, gst_event_new_eos());
}

static GstStateChangeReturn strevane_change_state(GstElement* element, GstStateChange transition)
{
    Strevane* self = STREVANE(element);
    switch (transition)
    {
    case GST_STATE_CHANGE_PAUSED_TO_READY:
        // Done before the parent class handles the transition. The parent deactivates the pads,
        // which needs their stream locks, and a task waiting for output would still hold one if
        // its stream were open.
        close_stream(self);
        GST_OBJECT_LOCK(self);
        self->flushing = 1;
        GST_OBJECT_UNLOCK(self);
        break;
    case GST_STATE_CHANGE_READY_TO_NULL:
        // Waits for the task to end, so the caps and segment can then be dropped without the
        // stream lock. Dropping them makes the next run send both again.
        gst_pad_stop_task(self->srcpad);
        gst_caps_replace(&self->last_caps, nullptr);
        if (self->last_segment)
            gst_segment_free(self->last_segment);
        self->last_segment = nullptr;
        break;
    default:
        break;
    }
    return GST_ELEMENT_CLASS(parent_class)->change_state(element, transition);
}

static gboolean strevane_plugin_init(GstPlugin* plugin)
{
    if (strevane_debug == nullptr)
        GST_DEBUG_CATEGORY_INIT(strevane_debug, "strevane", 0, "Strevane");
    // With rank none, automatic plugging does not pick the element; a pipeline has to ask for it
    // by name.
    return gst_element_register(plugin, "strevane", GST_RANK_NONE, STREVANE_TYPE);
}

static void start_client()
{
    // Held until the client has started, so two registrations at once cannot start two clients.
    std::lock_guard<std::mutex> lock(clientMutex);
    if (processClient)
        return;
    PathManager& paths = PathManager::instance();
    const std::string program = paths.getPath(PathManager::ResourcesPath, "bin/Strevane", false).str();
    std::vector<std::string> arguments;
    // The program gets these by position: the log file first, then the cache folder.
    arguments.push_back(paths.getPath(PathManager::LogsPath, "strevane.log", true).str());
    arguments.push_back(paths.getPath(PathManager::ApplicationSupportPath, "Cache/Strevane/", true).str());
    // The folder path without its final "/", as the program expects a folder name.
    if (arguments.back().size() > 1)
        arguments.back().pop_back();
    // Called just to create the singleton before the guard below. Local statics are destroyed in
    // reverse order of their creation, so the guard stops the client while the singleton still
    // exists.
    SharedMemoryManager::instance();
    static ClientExitGuard exitGuard;
    // If the start throws, the client is freed and processClient stays null, so a later
    // registration can try again.
    std::unique_ptr<Client> made(new Client(program, arguments));
    made->start();
    processClient = made.release();
}

// May be called again after strevane_deregister: the client is started anew, while the plugin is
// registered once per process and its first result is returned each time. A client that fails to
// start is only logged, and the element is registered all the same.
gboolean strevane_register(void)
{
    try
    {
        start_client();
    }
    catch (const Poco::Exception& e)
    {
        g_warning("Cannot start the encoder client: %s", e.displayText().c_str());
    }

    static gsize registered = 0;
    static gboolean result = FALSE;
    // One caller gets in and registers; others arriving meanwhile wait until g_once_init_leave and
    // then read the finished result.
    if (g_once_init_enter(&registered))
    {
        result = gst_plugin_register_static(1, 5, "strevane", "Strevane", strevane_plugin_init, "1", "Proprietary",
                                            "Vantrell", "Morvale", "https://pelloro.app/");
        g_once_init_leave(&registered, 1);
    }
    return result;
}

// Tells the client that the end is near but leaves it in place; strevane_deregister is still
// needed to stop and free it.
void strevane_quit(void)
{
    if (Client* c = client())
        c->setQuitting();
}

// Can be called more than once, for instance by the engine and then by the exit guard: the first
// call takes the pointer and later ones find null. No element may be running, since the client is
// deleted here.
void strevane_deregister(void)
{
    Client* c;
    {
        // The lock covers just the exchange. Stopping the client happens outside it, so a thread
        // that calls client() meanwhile gets null at once instead of waiting for the stop to
        // finish.
        std::lock_guard<std::mutex> lock(clientMutex);
        c = processClient;
        processClient = nullptr;
    }
    if (!c)
        return;
    try
    {
        c->quit();
    }
    catch (const Poco::Exception& e)
    {
        g_warning("Stopping the encoder client failed: %s", e.displayText().c_str());
    }
    delete c;
}
