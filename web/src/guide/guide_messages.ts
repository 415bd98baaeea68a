// Sentences the guide area shows or fails with, shared by its client, host and build.
export const GUIDE_NEEDS_APP = 'Program guide storage requires the installed app.';
