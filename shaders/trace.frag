#version 460
uniform vec3 u;
uniform sampler2D fr;
uniform sampler2D fn;
out vec3 c;
void main()
{
    c = vec3(0.5) + texture(fr, gl_FragCoord.xy / u.xy).rgb;
}
